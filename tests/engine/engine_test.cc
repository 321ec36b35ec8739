#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/policies.h"
#include "engine/safe_search.h"
#include "sites/safe_search_targets.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

using os::FakeSystem;
using os::System;
using os::Value;
using os::ValueKind;

constexpr int64_t kT0 = 1700000000000;

// Addresses the search engines' safe-search hosts may have.
const std::map<std::string, std::string> kSafeAddresses = {
    {"forcesafesearch.google.com", "216.239.38.120"},
    {"strict.bing.com", "204.79.197.220"},
    {"safe.duckduckgo.com", "52.142.124.215"},
};

state::SiteListPtr list(std::vector<std::string> sites) {
  return std::make_shared<const std::vector<std::string>>(std::move(sites));
}

class EngineTest : public testing::Test {
 protected:
  EngineTest() {
    // Known safe-search addresses: the passes make no look-ups and the section is fixed.
    st.SafeIPs = kSafeAddresses;
  }

  // The section the state asks for.
  std::string wanted() {
    state::State copy = st;
    return hosts::Section(sites::HostsNames(Sites(st.RemoteSites, st.CustomSites)),
                          safeMappings(sys, copy));
  }

  // The report of a pass that found everything in place.
  static Report quiet(bool active = true) { return Report{.Active = active}; }

  // A pass that found everything in place wrote nothing and flushed nothing.
  void expectQuietPass(const char* what) {
    sys.ResetCounts();
    EXPECT_EQ(engine.Apply(sys, st), quiet(ShouldBlock(st))) << what;
    FakeSystem::Counts c = sys.counts();
    EXPECT_EQ(c.hostsWrites, 0) << what;
    EXPECT_EQ(c.flushes, 0) << what;
    EXPECT_EQ(c.setValues + c.setLists + c.deleteKeys, 0) << what;
  }

  FakeSystem sys;
  state::State st = state::New(kT0);
  Engine engine;
};

TEST_F(EngineTest, FirstPassOnAMissingHostsFile) {
  sys.SetHosts(std::nullopt);
  Report r = engine.Apply(sys, st);
  EXPECT_EQ(
      r, (Report{.Active = true, .HostsChanged = true, .PoliciesSet = 51, .ListsWritten = true}));
  EXPECT_EQ(sys.Hosts(), wanted());
  EXPECT_EQ(sys.counts().flushes, 1);
  EXPECT_TRUE(r.Updated());
  expectQuietPass("second pass");
  // A pass without the cache agrees.
  EXPECT_EQ(Engine().Apply(sys, st), quiet());
}

TEST_F(EngineTest, PutsTheSectionInPlaceAndThenLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string before;
    std::string userPart;  // what stands before the section afterwards
  } cases[] = {
      {"empty", "", ""},
      {"one line without ending", "127.0.0.1 localhost", "127.0.0.1 localhost\r\n\r\n"},
      {"LF endings, trailing blanks", "a b\n\n  \n", "a b\r\n\r\n"},
      {"old section, user line after it",
       "x y\r\n" + std::string(hosts::kBeginMarker) + "\r\n0.0.0.0 old.com\r\n" +
           std::string(hosts::kEndMarker) + "\r\nafter line\r\n",
       "x y\r\nafter line\r\n\r\n"},
  };
  for (const Case& c : cases) {
    sys.SetHosts(c.before);
    sys.ResetCounts();
    Report r = engine.Apply(sys, st);
    EXPECT_TRUE(r.HostsChanged) << c.name;
    EXPECT_EQ(sys.Hosts(), c.userPart + wanted()) << c.name;
    EXPECT_EQ(sys.counts().hostsWrites, 1) << c.name;
    expectQuietPass(c.name);
  }
}

// An edited end marker: the pass keeps the user's lines after the section and its own lines
// still go (the safe-search ones included), and says what it found; so does the undoing.
TEST_F(EngineTest, SectionWithAnEditedEndMarkerKeepsTheUsersLines) {
  const std::string user = "192.168.1.2 nas\r\n";
  const std::string printer = "192.168.1.7 printer\r\n";
  sys.SetHosts(user);
  engine.Apply(sys, st);
  std::string edited = *sys.Hosts();
  ASSERT_NE(edited.find(" www.google.com\r\n"), std::string::npos);
  edited.insert(edited.rfind(hosts::kEndMarker) + hosts::kEndMarker.size(), "  (edited)");
  edited += printer;
  const std::string said =
      "hosts: a Keldrin section had no end marker (missing or edited): only its own lines were "
      "taken out, every other line after its begin marker was kept";

  sys.SetHosts(edited);
  Report r = engine.Apply(sys, st);
  // The blank line the section had after the user's lines is now the user's, in between.
  EXPECT_TRUE(sys.Hosts() == user + "\r\n" + printer + "\r\n" + wanted());
  EXPECT_EQ(r.Errors, std::vector<std::string>{said});
  expectQuietPass("after the mend");

  sys.SetHosts(edited);
  r = engine.Remove(sys, st);
  EXPECT_EQ(sys.Hosts(), user + "\r\n" + printer);
  EXPECT_EQ(r.Errors, std::vector<std::string>{said});
}

TEST_F(EngineTest, RepairsEditsAndOverrides) {
  const std::string user = "192.168.1.2 nas\r\n";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the settled file
    int overrides;
  } cases[] = {
      {"override appended", [](const std::string& t) { return t + "1.2.3.4 WWW.Reddit.com.\r\n"; },
       1},
      {"override before the section, twice",
       [&](const std::string& t) { return "::1 reddit.com\r\n::1 reddit.com\r\n" + t; }, 2},
      {"line deleted inside the section",
       [](const std::string& t) {
         size_t at = t.find("0.0.0.0 reddit.com\r\n");
         return t.substr(0, at) + t.substr(at + 20);
       },
       0},
      {"same-length edit inside the section",
       [](const std::string& t) {
         std::string e = t;
         e[e.find("0.0.0.0 reddit.com")] = '1';
         return e;
       },
       0},
      {"section twice",
       [](const std::string& t) { return t + t.substr(t.find(hosts::kBeginMarker)); }, 0},
      {"end marker line lost its ending",
       [](const std::string& t) { return t.substr(0, t.size() - 2); }, 0},
  };
  for (const Case& c : cases) {
    sys.SetHosts(user);
    engine.Apply(sys, st);
    const std::string good = *sys.Hosts();
    ASSERT_EQ(good, user + "\r\n" + wanted());
    sys.SetHosts(c.edit(good));
    sys.ResetCounts();
    Report r = engine.Apply(sys, st);
    EXPECT_EQ(r.OverridesRemoved, c.overrides) << c.name;
    EXPECT_TRUE(r.HostsChanged) << c.name;
    EXPECT_TRUE(r.Errors.empty()) << c.name;
    EXPECT_EQ(sys.Hosts(), good) << c.name;
    EXPECT_EQ(sys.counts().flushes, 1) << c.name;
    expectQuietPass(c.name);
  }
}

TEST_F(EngineTest, ChangedListsChangeTheSectionOnce) {
  sys.SetHosts("");
  engine.Apply(sys, st);
  const std::string withoutCustom = *sys.Hosts();

  st.CustomSites = list({"example.org"});
  sys.ResetCounts();
  Report r = engine.Apply(sys, st);
  EXPECT_TRUE(r.HostsChanged);
  EXPECT_TRUE(r.ListsWritten);
  EXPECT_EQ(sys.counts().hostsWrites, 1);
  EXPECT_NE(sys.Hosts()->find("0.0.0.0 www.example.org\r\n"), std::string::npos);
  expectQuietPass("after the custom site");

  // Someone puts back the file as it was before the change: it is the old settled text, but
  // the lists changed since, so it is repaired.
  sys.SetHosts(withoutCustom);
  EXPECT_TRUE(engine.Apply(sys, st).HostsChanged);
  EXPECT_EQ(sys.Hosts(), wanted());

  // A new safe-search address changes the section as well.
  st.SafeIPs.clear();
  sys.SetResolve("forcesafesearch.google.com", {"142.250.1.1"});
  EXPECT_TRUE(engine.Apply(sys, st).HostsChanged);
  EXPECT_NE(sys.Hosts()->find("142.250.1.1 google.com\r\n"), std::string::npos);
}

TEST_F(EngineTest, ListsBeyondTheBrowsersLimitAreCutAndLoggedOncePerChange) {
  std::vector<std::string> remote;
  for (int i = 0; i < 1200; ++i) remote.push_back("r" + std::to_string(i) + ".example");
  st.RemoteSites = list(remote);
  st.CustomSites = list({"zzz-mine.org"});
  const std::vector<std::string> custom = {"zzz-mine.org"};
  const size_t leftOut = Entries(sites::Default(), custom, sites::Merge({remote})).LeftOut;
  ASSERT_GT(leftOut, 300u);
  const std::string line = "browser list full: " + std::to_string(leftOut) + " sites left out";

  Report r = engine.Apply(sys, st);
  EXPECT_EQ(r.Errors, std::vector<std::string>{line});
  EXPECT_EQ(r.ListLeftOut, leftOut);
  const std::string chrome = R"(SOFTWARE\Policies\Google\Chrome\URLBlocklist)";
  EXPECT_EQ(sys.ValueNames(chrome).size(), kBrowserListLimit);
  // The built-in sites first, then short videos, then the user's own.
  EXPECT_EQ(sys.Stored(chrome, "1")->Str, sites::Default().front());
  const std::string mine = os::ItemName(sites::Default().size() + 1);
  EXPECT_EQ(sys.Stored(chrome, mine)->Str, "zzz-mine.org");

  // Said once: the next pass reports the count without a line.
  r = engine.Apply(sys, st);
  EXPECT_EQ(r, (Report{.Active = true, .ListLeftOut = leftOut}));

  // A new list is a change: said again, with its own count.
  remote.resize(1100);
  st.RemoteSites = list(remote);
  r = engine.Apply(sys, st);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"browser list full: " +
                                               std::to_string(leftOut - 100) + " sites left out"});
  // Protection off: nothing is listed, nothing left out.
  st.ProtectionOn = false;
  EXPECT_EQ(engine.Apply(sys, st).ListLeftOut, 0u);
}

TEST_F(EngineTest, HostsFileFailures) {
  sys.SetHosts("1.2.3.4 reddit.com\r\n");
  sys.Fail("ReadHosts", "access denied");
  Report r = engine.Apply(sys, st);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"read hosts: access denied"});
  EXPECT_EQ(r.OverridesRemoved, 0);
  EXPECT_FALSE(r.HostsChanged);
  EXPECT_EQ(r.PoliciesSet, 51);  // the later phases still run
  EXPECT_TRUE(r.ListsWritten);
  EXPECT_EQ(sys.counts().hostsWrites, 0);

  sys.ClearFailures();
  sys.Fail("WriteHosts", "the file is in use");
  sys.ResetCounts();
  r = engine.Apply(sys, st);
  EXPECT_EQ(r, (Report{.Active = true,
                       .OverridesRemoved = 1,
                       .Errors = {"write hosts: the file is in use"}}));
  EXPECT_EQ(sys.counts().flushes, 0);
  EXPECT_EQ(sys.Hosts(), "1.2.3.4 reddit.com\r\n");

  // The next pass is the retry.
  sys.ClearFailures();
  r = engine.Apply(sys, st);
  EXPECT_TRUE(r.HostsChanged);
  EXPECT_EQ(r.OverridesRemoved, 1);
  EXPECT_EQ(sys.Hosts(), wanted());
}

TEST_F(EngineTest, AFileChangedDuringThePassIsReadAgain) {
  const std::string section = wanted();
  const std::string kept = "1.2.3.4 reddit.com\r\n";  // put in front by the user meanwhile
  const std::string mine = "a b\r\n";
  struct Case {
    const char* name;
    bool protect;
    std::string before;
    std::string after;  // with the user's line added at the first write
  } cases[] = {
      // The override goes; the user's other lines stay.
      {"putting the section in place", true, mine, mine + "\r\n" + section},
      // Without protection an override is the user's own business.
      {"taking it out", false, mine + "\r\n" + section, kept + mine},
  };
  for (const Case& c : cases) {
    st.ProtectionOn = c.protect;
    sys.SetHosts(c.before);
    sys.ResetCounts();
    // The user saves the file with a line put in front between the pass's read and its write:
    // the write leaves the file alone, and the phase runs again on what it holds now, the
    // override taken out again.
    int writes = 0;
    sys.OnCall("WriteHosts", [&] {
      if (writes++ == 0) sys.SetHosts(kept + *sys.Hosts());
    });
    Report r = engine.Apply(sys, st);
    EXPECT_TRUE(r.HostsChanged) << c.name;
    EXPECT_TRUE(r.Errors.empty()) << c.name;
    EXPECT_EQ(r.OverridesRemoved, c.protect ? 1 : 0) << c.name;
    EXPECT_EQ(sys.Hosts(), c.after) << c.name;
    EXPECT_EQ(sys.counts().hostsReads, 2) << c.name;
    EXPECT_EQ(sys.counts().flushes, 1) << c.name;

    // Changed again at every write: reported, and tried again at the next pass.
    sys.SetHosts(c.before);
    sys.ResetCounts();
    sys.OnCall("WriteHosts", [&] { sys.SetHosts("# more\r\n" + *sys.Hosts()); });
    r = engine.Apply(sys, st);
    EXPECT_FALSE(r.HostsChanged) << c.name;
    EXPECT_EQ(r.Errors, std::vector<std::string>{"write hosts: the file changed again while it "
                                                 "was being written; trying again at the next "
                                                 "pass"})
        << c.name;
    EXPECT_EQ(sys.counts().flushes, 0) << c.name;
    EXPECT_EQ(sys.counts().hostsWrites, 0) << c.name;
    sys.OnCall("WriteHosts", nullptr);
  }
}

TEST_F(EngineTest, RemoveTakesOutOnlyWhatIsThere) {
  const std::string section = wanted();
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: not rewritten
  } cases[] = {
      {"section after user lines", "a b\r\n\r\n" + section, "a b\r\n"},
      {"section alone", section, ""},
      {"nothing in place", "a b\r\n", std::nullopt},
      {"end marker only", "a b\r\n" + std::string(hosts::kEndMarker) + "\r\n", std::nullopt},
      {"LF endings, no section", "a b\nc d\n", std::nullopt},
  };
  st.ProtectionOn = false;
  for (const Case& c : cases) {
    sys.SetHosts(c.before);
    sys.ResetCounts();
    Report r = engine.Apply(sys, st);
    bool rewritten = c.after.has_value();
    EXPECT_EQ(r, (Report{.HostsChanged = rewritten, .Restored = rewritten})) << c.name;
    EXPECT_EQ(sys.Hosts(), c.after.value_or(c.before)) << c.name;
    EXPECT_EQ(sys.counts().flushes, rewritten ? 1 : 0) << c.name;
    expectQuietPass(c.name);
  }

  sys.Fail("ReadHosts", "gone");
  EXPECT_EQ(engine.Remove(sys, st).Errors, std::vector<std::string>{"read hosts: gone"});
}

TEST_F(EngineTest, TurningProtectionOffPutsEverythingBack) {
  sys.SetHosts("a b\r\n");
  sys.PutValue("SOFTWARE\\Policies\\Google\\Chrome", "ForceGoogleSafeSearch",
               {.Kind = os::ValueKind::kString, .Str = "1"});
  engine.Apply(sys, st);
  ASSERT_FALSE(st.ListsHash.empty());

  st.ProtectionOn = false;
  Report r = engine.Apply(sys, st);
  EXPECT_FALSE(r.Active);
  EXPECT_TRUE(r.HostsChanged);
  EXPECT_TRUE(r.Restored);
  EXPECT_TRUE(r.Updated());
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(sys.Hosts(), "a b\r\n");
  EXPECT_EQ(sys.Stored("SOFTWARE\\Policies\\Google\\Chrome", "ForceGoogleSafeSearch"),
            (state::SavedValue{true, os::ValueKind::kString, "1", 0}));
  EXPECT_FALSE(sys.Stored("SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode"));
  EXPECT_FALSE(sys.HasKey("SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist"));
  EXPECT_TRUE(st.SavedPolicies.empty());
  EXPECT_TRUE(st.ListsHash.empty());
  expectQuietPass("off, second pass");
}

TEST(EngineSites, MergesDefaultsRemoteAndCustom) {
  state::State s = state::New(kT0);
  const size_t defaults = sites::Default().size();
  EXPECT_EQ(Sites(s.RemoteSites, s.CustomSites).size(), defaults);
  s.RemoteSites = list({"remote.example", "reddit.com"});
  s.CustomSites = list({"https://Custom.Example/x", "not a site"});
  sites::SiteList all = Sites(s.RemoteSites, s.CustomSites);
  EXPECT_EQ(all.size(), defaults + 2);
  EXPECT_TRUE(std::ranges::binary_search(all, std::string("custom.example")));

  Engine e;
  auto first = e.SitesOf(s);
  EXPECT_EQ(*first, all);
  EXPECT_EQ(e.SitesOf(s), first);  // unchanged lists: the cached list
  s.CustomSites = list({"other.example"});
  EXPECT_NE(*e.SitesOf(s), all);
}

}  // namespace
}  // namespace keldrin::engine
