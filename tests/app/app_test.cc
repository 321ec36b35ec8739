#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/events_file.h"
#include "engine/policies.h"
#include "state/state.h"
#include "state/unlock.h"
#include "tests/app/app_fixture.h"

namespace keldrin::app {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST_F(AppTest, OpenCreatesLoadsOrReplacesTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool logged;  // "state unreadable, starting fresh: ...", and the name it was kept as
    bool protectionOn;
    int64_t installedAt;
  } cases[] = {
      {"missing", std::nullopt, false, true, kT0},
      {"not JSON", "{not json", true, true, kT0},
      {"empty", "", true, true, kT0},
      {"valid, not canonical",
       R"({"installedAt":5,"lastSeen":6,"version":1,"extra":[1],"appsAllowed":true})", false, false,
       5},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    if (c.file) writeFile(statePath(), *c.file);
    open();
    std::vector<std::string> log = takeLog();
    ASSERT_EQ(log.size(), c.logged ? 2u : 0u) << c.name;
    if (c.logged) {
      EXPECT_TRUE(log[0].starts_with("state unreadable, starting fresh: ")) << c.name;
      EXPECT_TRUE(log[1].starts_with("unreadable state kept as state.json.unreadable-")) << c.name;
    }
    state::State s = app_->Snapshot();
    EXPECT_EQ(s.ProtectionOn, c.protectionOn) << c.name;
    EXPECT_EQ(s.InstalledAt, c.installedAt) << c.name;
    // Written at once, in the canonical form.
    EXPECT_EQ(readFile(statePath()), state::Encode(s).value()) << c.name;
  }
  EXPECT_EQ(readFile(statePath()),
            "{\n  \"version\": 1,\n  \"installedAt\": 5,\n  \"lastSeen\": 6,\n"
            "  \"protectionOn\": false,\n  \"appsAllowed\": true\n}");
}

// An unreadable state file costs nothing the last save had: it is kept aside, the backup is
// loaded and written back, and health says so. Only when the backup cannot be read either does a
// fresh record start, with protection on.
TEST_F(AppTest, OpenTurnsToTheBackupWhenTheFileCannotBeRead) {
  {
    App& app = open();
    ASSERT_FALSE(app.SetPassword("", "secret1"));
    ASSERT_FALSE(app.AddSite("news.example"));
    EXPECT_FALSE(app.Status().Health.StateFile);
  }
  (void)takeLog();
  const std::string saved = readFile(statePath());
  const std::filesystem::path backup = state::BackupPath(statePath());
  ASSERT_EQ(readFile(backup), saved);
  auto keptAs = [&](const StateFileNote& note, std::string_view from) {
    ASSERT_EQ(note.KeptAs.size(), 1u);
    EXPECT_TRUE(note.KeptAs[0].starts_with("state.json.unreadable-")) << note.KeptAs[0];
    EXPECT_EQ(readFile(dir_ / note.KeptAs[0]), from);
    std::filesystem::remove_all(dir_ / note.KeptAs[0]);
  };

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: removed
    std::string_view log;
  } cases[] = {
      {"emptied", "", "state unreadable, the last good copy was loaded: decode state: "},
      {"garbage", "\x01\x02", "state unreadable, the last good copy was loaded: decode state: "},
      {"a member of the wrong type", R"({"protectionOn": "yes"})",
       "state unreadable, the last good copy was loaded: decode state: protectionOn: "},
      {"removed", std::nullopt, "state unreadable, the last good copy was loaded: missing"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(statePath());
    if (c.file) writeFile(statePath(), *c.file);
    App& app = open();
    std::vector<std::string> log = takeLog();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_TRUE(log[0].starts_with(c.log)) << c.name << ": " << log[0];
    Status st = app.Status();
    EXPECT_TRUE(st.HasPassword) << c.name;
    EXPECT_EQ(state::Sites(st.CustomSites), std::vector<std::string>{"news.example"}) << c.name;
    ASSERT_TRUE(st.Health.StateFile) << c.name;
    EXPECT_FALSE(st.Health.StateFile->Fresh) << c.name;
    EXPECT_EQ(st.Health.StateFile->Missing, !c.file) << c.name;
    EXPECT_EQ(st.Health.StateFile->Error.empty(), !c.file) << c.name;
    if (c.file) keptAs(*st.Health.StateFile, *c.file);
    // The record is back in the file.
    EXPECT_TRUE(unlock::HasPassword(onDisk())) << c.name;
  }

  // Neither can be read: a fresh start, protection on, and both files kept.
  writeFile(statePath(), "{");
  writeFile(backup, "[");
  App& app = open();
  EXPECT_TRUE(takeLog().front().starts_with("state unreadable, starting fresh: decode state: "));
  Status st = app.Status();
  EXPECT_TRUE(st.ProtectionOn);
  EXPECT_FALSE(st.HasPassword);
  ASSERT_TRUE(st.Health.StateFile);
  EXPECT_TRUE(st.Health.StateFile->Fresh);
  EXPECT_FALSE(st.Health.StateFile->BackupError.empty());
  ASSERT_EQ(st.Health.StateFile->KeptAs.size(), 2u);
  EXPECT_EQ(readFile(dir_ / st.Health.StateFile->KeptAs[0]), "{");
  EXPECT_EQ(readFile(dir_ / st.Health.StateFile->KeptAs[1]), "[");
  EXPECT_TRUE(st.Health.StateFile->KeptAs[1].starts_with("state.json.bak.unreadable-"));
}

// What the page shows is what the file holds: a change whose save fails is not made, and health
// says why until a save works again. A refusal is still reported before a failed save, and a
// wrong password still counts, so that a full disk buys no guesses.
TEST_F(AppTest, AChangeThatCannotBeSavedIsNotMade) {
  App& app = open();
  clock = kT0 + 5000;
  // A refusal moves LastSeen only, and that is saved.
  EXPECT_EQ(app.StartWait(), Error("no_password"));
  EXPECT_EQ(onDisk().LastSeen, kT0 + 5000);
  ASSERT_FALSE(app.SetPassword("", "secret1"));

  // A folder in the way: no rename can replace it, so every save fails from now on.
  std::filesystem::remove(statePath());
  std::filesystem::create_directories(statePath() / "occupied");
  const state::State before = app.Snapshot();
  struct Case {
    const char* name;
    std::function<Error()> action;
  } cases[] = {
      {"turn off", [&] { return app.TurnOff("secret1"); }},
      {"remove the password", [&] { return app.RemovePassword("secret1"); }},
      {"change the password", [&] { return app.SetPassword("secret1", "another1"); }},
      {"allow games", [&] { return app.AllowApps("secret1"); }},
      {"start the wait", [&] { return app.StartWait(); }},
      {"add a site", [&] { return app.AddSite("news.example"); }},
  };
  for (const Case& c : cases) {
    Error err = c.action();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(app.Snapshot() == before) << c.name;
    EXPECT_EQ(app.Status().Health.Unsaved, err.message()) << c.name;
  }
  EXPECT_EQ(sys.Hosts().value_or("").find("news.example"), std::string::npos)
      << "no pass for it either";
  EXPECT_EQ(app.TurnOff("wrong one"), unlock::WrongPassword());
  EXPECT_EQ(app.Snapshot().WrongPasswords, 1);

  // Room again: the next pass writes what is in force, and health is clear.
  std::filesystem::remove_all(statePath());
  app.Tick();
  EXPECT_EQ(app.Status().Health.Unsaved, "");
  EXPECT_EQ(onDisk().WrongPasswords, 1);
  app_.reset();
  Status after = open().Status();
  EXPECT_TRUE(after.ProtectionOn);
  EXPECT_TRUE(after.HasPassword);
  EXPECT_TRUE(after.AppsBlocked);
  EXPECT_FALSE(after.Waiting);
  EXPECT_TRUE(state::Sites(after.CustomSites).empty());
  EXPECT_EQ(app_->RemovePassword("another1"), unlock::WrongPassword()) << "the old one holds";
}

TEST_F(AppTest, TheClockNeverGoesBackwards) {
  App& app = open();
  clock = kT0 + kHour;
  app.Status();
  clock = kT0;  // set back by an hour
  // A wait started now counts from the latest time seen.
  ASSERT_FALSE(app.SetPassword("", "secret1"));
  ASSERT_FALSE(app.StartWait());
  EXPECT_EQ(app.Snapshot().WaitUntil, kT0 + kHour + kDay);
  EXPECT_EQ(app.Status().WaitMinutes, 1440);
}

// "blocking updated" marks a pass that wrote something and had no failed step; a repair is told
// only once the file holds it.
TEST_F(AppTest, TickSaysBlockingUpdatedOnlyWhenEveryStepWorked) {
  App& app = open();
  backend.Reply(std::vector<std::string>{});
  sys.Fail("SetValue:SOFTWARE\\Policies\\Vivaldi", "denied");
  app.Tick();
  std::vector<std::string> log = takeLog();
  ASSERT_EQ(log.size(), 7u);  // the other values and the hosts file were written all the same
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(log[i].starts_with("set SOFTWARE\\Policies\\Vivaldi\\"));

  sys.ClearFailures();
  clock += 10000;
  app.Tick();
  EXPECT_EQ(takeLog(), std::vector<std::string>{"blocking updated"});  // the seven values
  clock += 10000;
  engine::Report quiet = app.Tick();
  EXPECT_EQ(quiet, engine::Report{.Active = true});
  EXPECT_TRUE(takeLog().empty());

  // A line that undoes the blocking, and a hosts file that cannot be written.
  sys.SetHosts(*sys.Hosts() + "1.2.3.4 reddit.com\r\n");
  sys.Fail("WriteHosts", "No space left on device");
  app.Tick();
  EXPECT_EQ(takeLog(), std::vector<std::string>{"write hosts: No space left on device"});
  EXPECT_TRUE(app.Events().empty());
  sys.ClearFailures();
  app.Tick();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{
                           "hosts file repaired: lines that undid the blocking removed (1)",
                           "blocking updated"}));
}

TEST_F(AppTest, RemoteListSchedule) {
  App& app = open();
  struct Step {
    const char* name;
    int64_t advance;
    bool succeeds;
    bool fetches;
  } steps[] = {
      {"first tick", 0, false, true},
      {"10 s after a failure", 10'000, false, false},
      {"exactly an hour after the failure", kHour - 10'000, false, false},
      {"just over an hour", 1, true, true},
      {"an hour after a success", kHour + 1, true, false},
      {"exactly a day after the success", kDay - kHour - 1, true, false},
      {"just over a day", 1, true, true},
  };
  int calls = 0;
  for (const Step& s : steps) {
    clock += s.advance;
    if (s.succeeds) {
      backend.Reply(std::vector<std::string>{"b.example", "A.example", "bad"});
    } else {
      backend.Reply(Fail("offline"));
    }
    app.Tick();
    app.WaitForDownload();
    if (s.fetches) ++calls;
    EXPECT_EQ(backend.calls(), calls) << s.name;
  }
  // A clock set back does not bring the fetch forward.
  clock = kT0;
  app.Tick();
  app.WaitForDownload();
  EXPECT_EQ(backend.calls(), calls);
}

TEST_F(AppTest, RefreshStoresTheMergedListAndForgetsSafeSearchAddresses) {
  App& app = open();
  sys.SetResolve("forcesafesearch.google.com", {"142.250.1.2"});
  app.Tick();  // fetch fails (the default reply), address cached
  app.WaitForDownload();
  ASSERT_FALSE(app.Snapshot().SafeIPs.empty());

  clock += 1000;
  backend.Reply(std::vector<std::string>{"https://B.example/x", "a.example", "a.example", "bad"});
  ASSERT_FALSE(app.RefreshSites());
  state::State s = onDisk();
  EXPECT_EQ(state::Sites(s.RemoteSites), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s.RemoteFetchedAt, kT0 + 1000);
  EXPECT_TRUE(s.SafeIPs.empty());

  // A failed fetch changes nothing; an empty list is a success that empties it.
  backend.Reply(Fail("server"));
  EXPECT_EQ(app.RefreshSites(), Error("server"));
  EXPECT_EQ(state::Sites(onDisk().RemoteSites).size(), 2u);
  backend.Reply(std::vector<std::string>{});
  EXPECT_FALSE(app.RefreshSites());
  EXPECT_TRUE(state::Sites(onDisk().RemoteSites).empty());
}

TEST_F(AppTest, TheRemoteListKeepsItsFirstSitesAndTellsHowManyDidNotFit) {
  App& app = open();
  std::vector<std::string> sent;
  // Out of order on purpose: the first ones sent are kept, not the first in sorted order.
  for (size_t i = kMaxRemoteSites + 10; i-- > 0;)
    sent.push_back("r" + std::to_string(i) + ".example");
  sent.insert(sent.begin() + 1, {"R" + std::to_string(kMaxRemoteSites + 9) + ".example", "bad"});
  backend.Reply(sent);
  ASSERT_FALSE(app.RefreshSites());
  const std::vector<std::string>& kept = state::Sites(app.Snapshot().RemoteSites);
  ASSERT_EQ(kept.size(), kMaxRemoteSites);
  EXPECT_TRUE(
      std::ranges::binary_search(kept, "r" + std::to_string(kMaxRemoteSites + 9) + ".example"));
  EXPECT_FALSE(std::ranges::binary_search(kept, "r0.example"));
  EXPECT_EQ(app.Status().RemoteLeftOut, 10);
  EXPECT_EQ(onDisk().RemoteLeftOut, 10);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"remote list: 10 sites left out (more than 2000)"});
}

TEST_F(AppTest, TheStatusTellsHowTheLastPassWent) {
  App& app = open();
  app.Tick();
  EXPECT_EQ(app.Status().Health.LastPass, kT0);
  EXPECT_EQ(app.Status().Health.Errors, 0u);
  sys.Fail("WriteHosts", "Disk full");
  sys.SetHosts("1.2.3.4 facebook.com\r\n");  // so that the pass must write
  clock += 10'000;
  app.Tick();
  app::Health h = app.Status().Health;
  EXPECT_EQ(h.LastPass, kT0 + 10'000);
  EXPECT_EQ(h.Errors, 1u);
  EXPECT_EQ(h.Messages, std::vector<std::string>{"write hosts: Disk full"});
}

TEST_F(AppTest, StatusCountsWhatTheBrowserListsLeaveOut) {
  App& app = open();
  std::vector<std::string> remote;
  for (int i = 0; i < 1200; ++i) remote.push_back("r" + std::to_string(i) + ".example");
  backend.Reply(remote);
  ASSERT_FALSE(app.RefreshSites());
  EXPECT_EQ(app.Status().BrowserListLeftOut, 0u);  // no pass has cut the lists yet
  app.Tick();
  app.WaitForDownload();
  const size_t leftOut = app.Status().BrowserListLeftOut;
  EXPECT_GT(leftOut, 300u);
  std::vector<std::string> log = takeLog();
  EXPECT_NE(
      std::ranges::find(log, "browser list full: " + std::to_string(leftOut) + " sites left out"),
      log.end());

  ASSERT_FALSE(app.TurnOff(""));
  EXPECT_EQ(app.Status().BrowserListLeftOut, 0u);
}

TEST_F(AppTest, WhatElseNamedAClosedProgramIsLoggedAndShown) {
  App& app = open();
  sys.SetProcesses({{.PID = 100, .Name = "notes.exe", .OriginalName = "tor.exe"},
                    {.PID = 101,
                     .Name = "chrome.exe",
                     .Args = {"chrome.exe", "--host-resolver-rules=MAP facebook.com 1.2.3.4"}}});
  EXPECT_EQ(app.EnforceApps(), (std::vector<std::string>{"notes.exe", "chrome.exe"}));
  EXPECT_EQ(takeLog(),
            (std::vector<std::string>{"closed notes.exe (tor.exe)",
                                      "closed chrome.exe (started with --host-resolver-rules)"}));
  std::vector<Event> events = app.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Detail, "chrome.exe (started with --host-resolver-rules)");
}

// A safe-search answer refused stands until someone mends its cause: the status shows it after
// every pass, the log hears of it once.
TEST_F(AppTest, ARefusedSafeSearchAddressIsShownAfterEveryPassAndLoggedOnce) {
  App& app = open();
  backend.Reply(std::vector<std::string>{});
  sys.SetResolve("forcesafesearch.google.com", {"9.9.9.9"});
  const std::string warning =
      "safe search: forcesafesearch.google.com answered 9.9.9.9, not an address of Google; "
      "216.239.38.120 is used instead";
  app.Tick();
  app.WaitForDownload();
  std::vector<std::string> log = takeLog();
  EXPECT_EQ(std::ranges::count(log, warning), 1);
  for (int pass = 0; pass < 2; ++pass) {
    clock += 10'000;
    app.Tick();
    EXPECT_EQ(takeLog(), std::vector<std::string>{}) << pass;
    app::Health h = app.Status().Health;
    EXPECT_EQ(h.Errors, 1u) << pass;
    EXPECT_EQ(h.Messages, std::vector<std::string>{warning}) << pass;
  }
  EXPECT_TRUE(app.Snapshot().SafeIPs.empty());
  EXPECT_NE(sys.Hosts()->find("216.239.38.120 google.com\r\n"), std::string::npos);

  // Mended: the health clears, and the address found is kept.
  sys.SetResolve("forcesafesearch.google.com", {"216.239.38.119"});
  clock += 10'000;
  app.Tick();
  EXPECT_EQ(app.Status().Health.Errors, 0u);
  EXPECT_EQ(app.Snapshot().SafeIPs.at("forcesafesearch.google.com"), "216.239.38.119");
}

TEST_F(AppTest, EnforceAppsLogsEachClosedProgram) {
  App& app = open();
  sys.SetProcesses({{100, "Steam.exe", ""}, {101, "notepad.exe", ""}, {102, "steam.exe", ""}});
  EXPECT_EQ(app.EnforceApps(), (std::vector<std::string>{"Steam.exe", "steam.exe"}));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"closed Steam.exe", "closed steam.exe"}));
  EXPECT_TRUE(app.EnforceApps().empty());
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(AppTest, AProgramThatCannotBeClosedIsLoggedOnce) {
  App& app = open();
  sys.SetProcesses({{100, "steam.exe", ""}, {101, "discord.exe", ""}});
  sys.Fail("Kill:100", "Access is denied.");
  for (int i = 0; i < 3; ++i) app.EnforceApps();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"closed discord.exe",
                                                 "could not close steam.exe: Access is denied."}));
  // Another process of the same program is told again.
  sys.SetProcesses({{102, "steam.exe", ""}});
  sys.Fail("Kill:102", "Access is denied.");
  app.EnforceApps();
  app.EnforceApps();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"could not close steam.exe: Access is denied."}));
}

TEST_F(AppTest, KeepsWhatHappenedForThePageAndTheLog) {
  App& app = open();
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const Event& e : app.Events())
      out.push_back(e.Kind + (e.Detail.empty() ? "" : ":" + e.Detail));
    return out;
  };
  app.Tick();  // the first pass sets everything up: nothing to repair
  ASSERT_TRUE(kinds().empty());
  const os::Value values = engine::Values().front();
  (void)takeLog();

  // Someone edits the blocking away between two passes of the same inputs.
  std::string hosts = sys.Hosts().value_or("");
  sys.SetHosts("127.0.0.1 localhost\r\n");
  clock += 10'000;
  app.Tick();
  sys.SetHosts(*sys.Hosts() + "1.2.3.4 reddit.com\r\n");
  app.Tick();
  sys.PutValue(values.Path, values.Name, {true, os::ValueKind::kString, "on", 0});
  app.Tick();
  // A pass that puts in what the user asked for repairs nothing.
  ASSERT_FALSE(app.AddSite("news.example"));
  sys.SetProcesses({{100, "steam.exe", ""}});
  app.EnforceApps();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"closed:steam.exe", "policies_restored:1",
                                               "hosts_overrides:1", "hosts_section"}));
  EXPECT_EQ(app.Events().front().At, clock.load());
  EXPECT_EQ(app.Status().EventCount, 4u);
  // The log has them too, in the order they happened (the download of the remote list, on a
  // thread of its own, is left out).
  std::vector<std::string> log = takeLog();
  std::erase_if(log, [](const std::string& line) { return line.starts_with("remote list"); });
  EXPECT_EQ(
      log, (std::vector<std::string>{
               "hosts file repaired: blocked sites put back", "blocking updated",
               "hosts file repaired: lines that undid the blocking removed (1)", "blocking updated",
               "browser policies put back after a change (values written: 1)", "blocking updated",
               "blocking updated", "closed steam.exe"}));

  // Only the last ones are kept; the count goes on.
  for (size_t i = 0; i < kEventsKept + 10; ++i) {
    sys.SetProcesses({{static_cast<uint32_t>(200 + i), "steam.exe", ""}});
    app.EnforceApps();
  }
  EXPECT_EQ(app.Events().size(), kEventsKept);
  EXPECT_EQ(app.Status().EventCount, 4 + kEventsKept + 10);
}

// Without a service running, `keldrin uninstall` adds its refusal to the file the next start
// reads.
TEST_F(AppTest, AnEventAddedToTheFileIsThereAtTheNextStart) {
  const std::filesystem::path file = statePath().parent_path() / "events.json";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_FALSE(AddEvent(file, Event{kT0, "uninstall_refused", ""}));
  ASSERT_FALSE(AddEvent(file, Event{kT0 + 1, "uninstall_refused", ""}));
  App& app = open(file);
  ASSERT_EQ(app.Events().size(), 2u);
  EXPECT_EQ(app.Events().front().At, kT0 + 1);
  // A file that cannot be read is left for the service to say so.
  writeFile(file, "{not json");
  EXPECT_TRUE(AddEvent(file, Event{kT0, "uninstall_refused", ""}));
  EXPECT_EQ(readFile(file), "{not json");
}

TEST_F(AppTest, EventsOutliveARestartInAnOwnerOnlyFileOfBoundedSize) {
  const std::filesystem::path file = statePath().parent_path() / "events.json";
  auto kinds = [](App& a) {
    std::vector<std::string> out;
    for (const Event& e : a.Events()) out.push_back(e.Kind + ":" + e.Detail);
    return out;
  };
  App& app = open(file);
  ASSERT_FALSE(app.SetPassword("", "correct horse"));
  EXPECT_EQ(app.TurnOff("wrong one"), unlock::WrongPassword());
  ASSERT_FALSE(app.StartWait());
  advance(kDay);
  app.Tick();
  ASSERT_FALSE(app.TurnOff(""));
  ASSERT_FALSE(app.TurnOff(""));  // off already: nothing happened
  const std::vector<std::string> before = kinds(app);
  EXPECT_EQ(before, (std::vector<std::string>{
                        "protection_off:", "wait_finished:", "wait_started:", "wrong_password:1"}));
  const int64_t newest = app.Events().front().At;

  // What a friend who keeps the password sees after a reboot.
  App& again = open(file);
  EXPECT_EQ(kinds(again), before);
  EXPECT_EQ(again.Events().front().At, newest);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // However many programs: the last kEventsKept, newest first.
  ASSERT_FALSE(again.TurnOn());
  for (size_t i = 0; i < kEventsKept + 5; ++i) {
    sys.SetProcesses({{static_cast<uint32_t>(300 + i), i % 2 ? "steam.exe" : "discord.exe", ""}});
    again.EnforceApps();
  }
  App& third = open(file);
  ASSERT_EQ(third.Events().size(), kEventsKept);
  EXPECT_EQ(third.Events()[0].Detail, (kEventsKept + 4) % 2 ? "steam.exe" : "discord.exe");
  // Whatever a program calls itself, the file stays small.
  const std::string longName(100'000, 'x');
  std::deque<Event> many(kEventsKept + 50, Event{1, "closed", longName});
  writeFile(file, EncodeEvents(many));
  EXPECT_LT(std::filesystem::file_size(file), kEventsKept * (kEventDetailBytes + 64));
  Result<std::deque<Event>> cut = LoadEvents(file);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  ASSERT_EQ(cut->size(), kEventsKept);
  EXPECT_EQ(cut->front().Detail, longName.substr(0, kEventDetailBytes));

  // A file that cannot be read costs nothing else: no events, a line in the log, and the next
  // event writes a good file again.
  for (std::string_view text : {"not json", R"([{"at":"soon","kind":"closed","detail":""}])"}) {
    writeFile(file, text);
    takeLog();
    App& fresh = open(file);
    EXPECT_TRUE(fresh.Events().empty()) << text;
    std::vector<std::string> log = takeLog();
    ASSERT_FALSE(log.empty()) << text;
    EXPECT_TRUE(log.front().starts_with("events unreadable, starting with none: events file "))
        << log.front();
    EXPECT_EQ(fresh.TurnOff("wrong"), unlock::WrongPassword());
    Result<std::deque<Event>> onFile = LoadEvents(file);
    ASSERT_TRUE(onFile.has_value()) << onFile.error().message();
    EXPECT_EQ(onFile->size(), 1u);
  }
}

TEST_F(AppTest, TheWaitStartingAndEndingAreEvents) {
  App& app = open();
  ASSERT_FALSE(app.SetPassword("", "correct horse"));
  ASSERT_FALSE(app.StartWait());
  ASSERT_FALSE(app.StartWait());  // running already: no second start
  EXPECT_EQ(app.TurnOff("wrong one"), unlock::WrongPassword());
  advance(kDay);
  app.Tick();
  app.Tick();
  std::vector<std::string> kinds;
  for (const Event& e : app.Events()) kinds.push_back(e.Kind + ":" + e.Detail);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"wait_finished:", "wrong_password:1", "wait_started:"}));
}

}  // namespace
}  // namespace keldrin::app
