#include <functional>

#include "hosts/hosts_section.h"
#include "state/unlock.h"
#include "tests/app/app_fixture.h"

namespace keldrin::app {
namespace {

class ActionsTest : public AppTest {
 protected:
  // Opens an App whose record has protection on (or off) and, when asked, the password.
  App& openWith(bool password, bool protectionOn = true) {
    state::State s = state::New(kT0);
    s.ProtectionOn = protectionOn;
    if (password) {
      s.PasswordSalt = kSalt;
      s.PasswordHash = kHash;
    }
    EXPECT_FALSE(state::Save(statePath(), s));
    App& app = open();
    sys.ResetCounts();
    return app;
  }

  // Whether a pass ran since the last look (every pass reads the hosts file).
  bool passRan() {
    bool ran = sys.counts().hostsReads > 0;
    sys.ResetCounts();
    return ran;
  }
};

TEST_F(ActionsTest, RefusalsChangeNothingButLastSeen) {
  struct Case {
    const char* name;
    bool password;
    std::function<Error(App&)> action;
    const char* error;
  } cases[] = {
      {"turn off, no password given", true, [](App& a) { return a.TurnOff(""); }, "need_password"},
      {"turn off, wrong password", true, [](App& a) { return a.TurnOff("wrong"); },
       "wrong_password"},
      {"remove site, wrong password", true,
       [](App& a) { return a.RemoveSite("reddit.com", "wrong"); }, "need_password"},
      {"remove built-in site", false, [](App& a) { return a.RemoveSite("reddit.com", ""); },
       "not_custom"},
      {"allow apps, wrong password", true, [](App& a) { return a.AllowApps("wrong"); },
       "need_password"},
      {"wait without a password", false, [](App& a) { return a.StartWait(); }, "no_password"},
      {"change password, wrong old one", true,
       [](App& a) { return a.SetPassword("wrong", "newpassword"); }, "wrong_password"},
      {"new password too short", false, [](App& a) { return a.SetPassword("", "five5"); },
       "password_too_short"},
      {"remove password, wrong one", true, [](App& a) { return a.RemovePassword("wrong"); },
       "wrong_password"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    clock = kT0;
    App& app = openWith(c.password);
    state::State before = onDisk();
    clock += 1000;
    EXPECT_EQ(c.action(app).message(), c.error) << c.name;
    state::State after = onDisk();
    EXPECT_EQ(after.LastSeen, before.LastSeen + 1000) << c.name;
    after.LastSeen = before.LastSeen;
    // The lived clock starts counting with the first action: where it took its reading.
    EXPECT_EQ(after.BootMs, kBoot0) << c.name;
    after.BootMs = before.BootMs;
    // A wrong password typed is counted, and nothing else.
    EXPECT_EQ(after.WrongPasswords,
              std::string_view(c.name).find("wrong") != std::string_view::npos)
        << c.name;
    after.WrongPasswords = 0;
    EXPECT_EQ(after, before) << c.name;
    EXPECT_FALSE(passRan()) << c.name;
  }
}

TEST_F(ActionsTest, RefusedSitesSaveNothing) {
  App& app = openWith(false);
  std::filesystem::remove(statePath());
  for (auto [site, code] : {std::pair{"not a site", "bad_site"},
                            {"10.0.0.1", "ip_address"},
                            {"m.youtube.com", "built_in"}}) {
    EXPECT_EQ(app.AddSite(site).message(), code) << site;
  }
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_FALSE(passRan());
}

TEST_F(ActionsTest, CustomSites) {
  App& app = openWith(true);
  const size_t builtIn = app.Status().BlockedCount;

  // Added in any form, once; each add saves and runs a pass.
  ASSERT_FALSE(app.AddSite("  HTTPS://www.Example.ORG:8080/path?q  "));
  EXPECT_TRUE(passRan());
  ASSERT_FALSE(app.AddSite("example.org."));
  EXPECT_TRUE(passRan());
  EXPECT_EQ(state::Sites(onDisk().CustomSites), std::vector<std::string>{"example.org"});
  EXPECT_NE(sys.Hosts()->find("0.0.0.0 example.org\r\n"), std::string::npos);

  EXPECT_EQ(app.Status().BlockedCount, builtIn + 1);

  // The last one gone: no member in the file, an empty list in the status.
  ASSERT_FALSE(app.RemoveSite("example.org", kPassword));
  EXPECT_FALSE(onDisk().CustomSites);
  EXPECT_TRUE(state::Sites(app.Status().CustomSites).empty());
  EXPECT_EQ(sys.Hosts()->find("example.org"), std::string::npos);
  EXPECT_EQ(app.Status().BlockedCount, builtIn);
}

TEST_F(ActionsTest, WaitAndStatus) {
  App& app = openWith(true);
  EXPECT_FALSE(app.CancelWait());
  ASSERT_FALSE(app.StartWait());
  app::Status s = app.Status();
  EXPECT_TRUE(s.Waiting);
  EXPECT_EQ(s.WaitMinutes, 1440);
  EXPECT_FALSE(s.WaitDone);
  EXPECT_EQ(s.WaitEnds, kT0 + kDay);

  advance(kHour);
  ASSERT_FALSE(app.StartWait());  // running: left alone
  EXPECT_EQ(onDisk().WaitUntil, kT0 + kDay);

  advance(kDay - kHour);
  s = app.Status();
  EXPECT_FALSE(s.Waiting);
  EXPECT_EQ(s.WaitMinutes, 0);
  EXPECT_TRUE(s.WaitDone);
  EXPECT_EQ(s.WaitEnds, 0);

  // A finished wait stands in for the password, and turning off uses it up.
  ASSERT_FALSE(app.AllowApps(""));
  ASSERT_FALSE(app.TurnOff(""));
  EXPECT_TRUE(passRan());
  s = app.Status();
  EXPECT_FALSE(s.Active);
  EXPECT_FALSE(s.ProtectionOn);
  EXPECT_FALSE(s.WaitDone);
  EXPECT_FALSE(s.AppsBlocked);
  EXPECT_EQ(s.BlockedCount, sites::Default().size());
  EXPECT_EQ(sys.Hosts().value_or("").find(hosts::kBeginMarker), std::string::npos);

  // Turning on again clears any wait and runs a pass.
  ASSERT_FALSE(app.StartWait());
  ASSERT_FALSE(app.TurnOn());
  EXPECT_TRUE(passRan());
  EXPECT_EQ(onDisk().WaitUntil, 0);
  EXPECT_TRUE(app.Status().Active);
  EXPECT_EQ(app.Status().Version, kVersion);
}

TEST_F(ActionsTest, PasswordAndApps) {
  App& app = openWith(false);
  ASSERT_FALSE(app.SetPassword("anything", "sechs6"));
  EXPECT_TRUE(app.Status().HasPassword);
  ASSERT_FALSE(app.RemovePassword("sechs6"));
  EXPECT_FALSE(app.Status().HasPassword);

  // Without a password loosening needs nothing; blocking again always runs the watch.
  sys.SetProcesses({{50, "steam.exe", ""}});
  ASSERT_FALSE(app.AllowApps(""));
  EXPECT_TRUE(app.EnforceApps().empty());
  ASSERT_FALSE(app.BlockApps());
  EXPECT_EQ(sys.counts().kills, std::vector<uint32_t>{50});
  sys.ResetCounts();
  ASSERT_FALSE(app.BlockApps());
  EXPECT_TRUE(sys.counts().processesRead);
}

TEST_F(ActionsTest, ARefusedUninstallIsAnEventOnlyWhileTheGuardHolds) {
  struct Case {
    bool password, protectionOn, noted;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    App& app = openWith(c.password, c.protectionOn);
    app.NoteUninstallRefused();
    std::vector<Event> events = app.Events();
    EXPECT_EQ(!events.empty() && events.front().Kind == "uninstall_refused", c.noted)
        << c.password << c.protectionOn;
  }
}

TEST_F(ActionsTest, WrongPasswordsWaitLongerAndLonger) {
  App& app = openWith(true);
  // The first five wrong ones are checked and answered as such; from the fifth on, each makes
  // the next one wait, twice as long as the one before.
  const int64_t waits[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60};
  int n = 0;
  int64_t waited = 0;
  for (int64_t wait : waits) {
    ++n;
    advance(waited * 1000);
    EXPECT_EQ(app.AllowApps("wrong horse"), unlock::NeedPassword()) << n;
    EXPECT_EQ(app.Status().PasswordWaitSeconds, wait) << n;
    EXPECT_EQ(takeLog(),
              std::vector<std::string>{"wrong password (" + std::to_string(n) + " in a row)"})
        << n;
    // While it waits, no password is looked at, not even the right one, on any route.
    if (wait > 0) {
      EXPECT_EQ(app.TurnOff(kPassword), unlock::TryLater()) << n;
      EXPECT_EQ(app.SetPassword(kPassword, "other password"), unlock::TryLater()) << n;
      EXPECT_EQ(app.RemoveSite("reddit.com", "wrong"), unlock::TryLater()) << n;
      EXPECT_TRUE(takeLog().empty()) << n;
    }
    waited = wait;
  }
  EXPECT_EQ(onDisk().WrongPasswords, 12);

  // The wait survives a restart.
  app_.reset();
  App& again = open();
  EXPECT_EQ(again.Status().PasswordWaitSeconds, 60);
  EXPECT_EQ(again.TurnOff(kPassword), unlock::TryLater());
  // An empty password is no attempt: it asks for the password, as before.
  EXPECT_EQ(again.TurnOff(""), unlock::NeedPassword());

  // After the wait the right password works, and the count starts again.
  advance(60'000);
  EXPECT_FALSE(again.TurnOff(kPassword));
  EXPECT_EQ(onDisk().WrongPasswords, 0);
  EXPECT_EQ(again.Status().PasswordWaitSeconds, 0);
}

TEST_F(ActionsTest, CustomSitesStopAtTheBrowsersLimit) {
  state::State s = state::New(kT0);
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxCustomSites; ++i) many.push_back("s" + std::to_string(i) + ".example");
  s.CustomSites = std::make_shared<const std::vector<std::string>>(sites::Merge({many}));
  ASSERT_FALSE(state::Save(statePath(), s));
  App& app = open();
  EXPECT_EQ(app.AddSite("one-more.example"), Error("too_many_sites"));
  EXPECT_EQ(state::Sites(onDisk().CustomSites).size(), kMaxCustomSites);
  // One already there is no new one.
  EXPECT_FALSE(app.AddSite("s7.example"));
}

TEST_F(ActionsTest, RemoveAllTakesEverythingOut) {
  App& app = openWith(true);
  sys.SetHosts("10.0.0.1 nas\r\n");
  app.Tick();
  engine::Report r = app.RemoveAll();
  EXPECT_TRUE(r.Restored);
  EXPECT_EQ(sys.Hosts(), "10.0.0.1 nas\r\n");
  EXPECT_TRUE(onDisk().ProtectionOn);  // unchanged: the uninstaller deletes the file
  EXPECT_TRUE(onDisk().SavedPolicies.empty());
}

}  // namespace
}  // namespace keldrin::app
