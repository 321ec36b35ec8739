/*
 * Runs the browser policy values and the URL block lists against a fake registry. The table tests
 * compare pure functions with literal rows, while the phase tests go through Machine and
 * ListMachine, whose registry and state live on between calls, so a series of calls plays
 * successive passes. Policies flow from Values() through policyPhase, which notes in SavedPolicies
 * what it found, and back through restorePhase, which empties those notes. Lists flow from Entries
 * through listPhase, which stores a hash once a write is complete; listRemovalPhase acts only
 * while that hash is set. Failures are injected by operation name, optionally narrowed to one key
 * path.
 */
#include "engine/policies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

using os::FakeSystem;
using os::System;
using os::Value;
using os::ValueKind;

using state::SavedValue;

constexpr std::string_view kChrome = R"(SOFTWARE\Policies\Google\Chrome)";
constexpr std::string_view kEdge = R"(SOFTWARE\Policies\Microsoft\Edge)";
constexpr std::string_view kBrave = R"(SOFTWARE\Policies\BraveSoftware\Brave)";
constexpr std::string_view kChromium = R"(SOFTWARE\Policies\Chromium)";
constexpr std::string_view kVivaldi = R"(SOFTWARE\Policies\Vivaldi)";
constexpr std::string_view kYandex = R"(SOFTWARE\Policies\YandexBrowser)";
// Where earlier versions wrote Yandex Browser's policies.
constexpr std::string_view kOldYandex = R"(SOFTWARE\Policies\Yandex\YandexBrowser)";
constexpr std::string_view kFirefox = R"(SOFTWARE\Policies\Mozilla\Firefox)";
constexpr std::string_view kFirefoxDoh = R"(SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS)";
constexpr std::string_view kFirefoxProxy = R"(SOFTWARE\Policies\Mozilla\Firefox\Proxy)";
// The policy values: 28 at first, 36 with Guest and private windows, 51 with the proxies.
constexpr size_t kValueCount = 51;
constexpr std::string_view kFirefoxBlock =
    R"(SOFTWARE\Policies\Mozilla\Firefox\WebsiteFilter\Block)";

// Also applied to kOldYandex, whose list has to disappear although it is not among kListPaths.
std::string blocklist(std::string_view browser) {
  return std::string(browser) + R"(\URLBlocklist)";
}

// The seven list keys, in the order they are written.
const std::vector<std::string> kListPaths = {
    blocklist(kChrome),  blocklist(kEdge),   blocklist(kBrave),          blocklist(kChromium),
    blocklist(kVivaldi), blocklist(kYandex), std::string(kFirefoxBlock),
};

// Builds the same text as Value::Key(), which is how SavedPolicies is indexed: path, one
// backslash, value name.
std::string key(std::string_view path, std::string_view name) {
  return std::string(path) + "\\" + std::string(name);
}

// A text value that is present. The number stays at its default, so comparing whole records also
// shows that no stray number came along.
SavedValue str(std::string s) {
  return SavedValue{.Existed = true, .Kind = ValueKind::kString, .Str = std::move(s)};
}
// A number that is present, with the text left empty for the same whole-record comparison.
SavedValue num(uint32_t n) {
  return SavedValue{.Existed = true, .Kind = ValueKind::kNumber, .Num = n};
}

// --- Tables and pure functions ---

TEST(PoliciesTables, Values) {
  // Edge has its own name for the private-window policy, so the name travels with the path instead
  // of being fixed in the loop.
  struct Browser {
    std::string_view path;
    std::string_view privateName;
  };
  const Browser browsers[] = {
      {kChrome, "IncognitoModeAvailability"},  {kEdge, "InPrivateModeAvailability"},
      {kBrave, "IncognitoModeAvailability"},   {kChromium, "IncognitoModeAvailability"},
      {kVivaldi, "IncognitoModeAvailability"}, {kYandex, "IncognitoModeAvailability"},
  };
  // The rows are built in the exact order Values() must return. Six browsers with four rows each
  // and four single rows make 28; six guest rows and two more make 36; six proxy rows, six
  // extension rows and three last ones make 51.
  std::vector<Value> want;
  for (const Browser& b : browsers) {
    const std::string p(b.path);
    want.push_back({p, "DnsOverHttpsMode", ValueKind::kString, "off", 0});
    want.push_back({p, "ForceGoogleSafeSearch", ValueKind::kNumber, "", 1});
    want.push_back({p, "ForceYouTubeRestrict", ValueKind::kNumber, "", 2});
    want.push_back({p, std::string(b.privateName), ValueKind::kNumber, "", 1});
  }
  want.push_back({std::string(kEdge), "ForceBingSafeSearch", ValueKind::kNumber, "", 2});
  want.push_back({std::string(kFirefoxDoh), "Enabled", ValueKind::kNumber, "", 0});
  want.push_back({std::string(kFirefoxDoh), "Locked", ValueKind::kNumber, "", 1});
  want.push_back({std::string(kFirefox), "DisablePrivateBrowsing", ValueKind::kNumber, "", 1});
  // Added later, after the first 28, whose order saved states rely on.
  for (const Browser& b : browsers) {
    want.push_back({std::string(b.path), "BrowserGuestModeEnabled", ValueKind::kNumber, "", 0});
  }
  want.push_back({std::string(kBrave), "TorDisabled", ValueKind::kNumber, "", 1});
  want.push_back(
      {std::string(kFirefox), "PrivateBrowsingModeAvailability", ValueKind::kNumber, "", 1});
  // The proxy settings of every browser and of Windows, and the ban on proxy extensions.
  for (const Browser& b : browsers) {
    want.push_back(
        {std::string(b.path), "ProxySettings", ValueKind::kString, R"({"ProxyMode":"system"})", 0});
  }
  for (const Browser& b : browsers) {
    want.push_back({std::string(b.path), "ExtensionSettings", ValueKind::kString,
                    R"({"*":{"blocked_permissions":["proxy"]}})", 0});
  }
  want.push_back({std::string(kFirefoxProxy), "Mode", ValueKind::kString, "system", 0});
  want.push_back({std::string(kFirefoxProxy), "Locked", ValueKind::kNumber, "", 1});
  want.push_back({R"(SOFTWARE\Policies\Microsoft\Windows\CurrentVersion\Internet Settings)",
                  "ProxySettingsPerUser", ValueKind::kNumber, "", 0});

  std::vector<Value> got = Values();
  // Fatal on purpose: the loop below indexes got by the size of want, so a shorter table would be
  // read past its end.
  ASSERT_EQ(got.size(), kValueCount);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "row " << i + 1 << ": " << got[i].Key();
  }
  // Four rows per browser put Chrome at 0 to 3 and Edge from 4 on, so index 5 is Edge's second
  // row.
  EXPECT_EQ(got[5].Key(), R"(SOFTWARE\Policies\Microsoft\Edge\ForceGoogleSafeSearch)");
}

TEST(PoliciesTables, Lists) {
  const std::vector<std::string> browser = {"a.com", "youtube.com/shorts"};
  const std::vector<std::string> firefox = {"*://*.a.com/*", "*://*.youtube.com/shorts*"};
  std::vector<List> lists = Lists(browser, firefox);
  ASSERT_EQ(lists.size(), 7u);
  // The order of the paths is part of the check. Firefox comes last and is the one list that takes
  // the match-pattern form; the six before it share the plain entries.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(lists[i].Path, kListPaths[i]) << i;
    EXPECT_EQ(lists[i].Items, i < 6 ? browser : firefox) << i;
  }
}

// n generated site names, sorted as a site list is.
std::vector<std::string> generated(std::string_view prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".com");
  // This is text order, not number order: b1.com, b10.com and b11.com all come before b2.com.
  // Expectations must therefore index the returned vector instead of building a name from a
  // position.
  std::ranges::sort(out);
  return out;
}

TEST(PoliciesTables, EntriesKeepTheBuiltInSitesAndStopAtTheLimit) {
  // The user's own sites sort last by name, where a list sorted by name would cut them off.
  const std::vector<std::string> builtin = generated("b", 100);
  struct Row {
    size_t custom;   // the user's own sites
    size_t remote;   // remote sites
    size_t leftOut;  // entries beyond the limit; short videos take one entry
    // The user's sites that found no room in the browser lists. They are part of leftOut as well:
    // with 1000 own sites and 5 remote ones, 106 entries are left out, 101 of them the user's.
    size_t hostsOnly;
  } rows[] = {
      {2, 897, 0, 0},
      {2, 898, 1, 0},
      {2, 2899, 2002, 0},
      // A thousand sites added by the user cannot push the built-in ones out: they take the room
      // that is left, and the rest are blocked by the hosts file alone.
      {1000, 0, 101, 101},
      {1000, 5, 106, 101},
  };
  for (const Row& row : rows) {
    std::vector<std::string> custom = generated("zz-mine", row.custom);
    const std::vector<std::string> remote = generated("r", row.remote);
    ListEntries e = Entries(builtin, custom, remote);
    // The 1 is the short-videos entry. In the first row 100 + 1 + 2 + 897 is exactly 1000, which
    // fits; one more remote site gives 1001 and leaves one out.
    const size_t all = 100 + 1 + row.custom + row.remote;
    EXPECT_EQ(e.LeftOut, row.leftOut) << row.custom << "+" << row.remote;
    ASSERT_EQ(e.Browser.size(), std::min(all, kBrowserListLimit)) << row.custom;
    ASSERT_EQ(e.Firefox.size(), e.Browser.size()) << row.custom;
    // The built-in ones, short videos, the user's sites, then as many remote ones as fit.
    EXPECT_EQ(std::vector(e.Browser.begin(), e.Browser.begin() + 100), builtin) << row.custom;
    // Index 100 follows directly after the 100 built-in sites, so the user's sites start at 101
    // and the remote ones at 101 + custom.
    EXPECT_EQ(e.Browser[100], "youtube.com/shorts") << row.custom;
    EXPECT_EQ(e.Firefox[100], "*://*.youtube.com/shorts*") << row.custom;
    EXPECT_EQ(e.Browser[101], custom[0]) << row.custom;
    EXPECT_EQ(e.Firefox[102], "*://*." + custom[1] + "/*") << row.custom;
    ASSERT_EQ(e.HostsOnly.size(), row.hostsOnly) << row.custom;
    // Sites are cut from the end of the user's list and keep their order. With 1000 of them, 899
    // fit after the 101 earlier entries, and the last 101 are expected here.
    EXPECT_EQ(e.HostsOnly,
              std::vector(custom.end() - static_cast<ptrdiff_t>(row.hostsOnly), custom.end()))
        << row.custom;
    // Holds only when at least one remote site got in. With 1000 own sites and 5 remote ones all
    // five are left out, so there is no remote entry to look at.
    if (row.remote > 0 && row.leftOut < row.remote) {
      EXPECT_EQ(e.Browser[101 + row.custom], remote[0]) << row.custom;
      // The last index, size - 1, less the 101 + custom entries in front. For 2 own and 898 remote
      // sites that is 1000 - 102 - 2 = 896, the last of the 897 remote sites that fit.
      EXPECT_EQ(e.Browser.back(), remote[e.Browser.size() - 102 - row.custom]) << row.custom;
    }
    // Every row has at least two sites of the user's after short videos, so the last entry is a
    // plain site and takes the sub-domain pattern with a path wildcard.
    EXPECT_EQ(e.Firefox.back(), "*://*." + e.Browser.back() + "/*") << row.custom;
  }
}

TEST(PoliciesTables, EntriesSkipSitesAnEarlierEntryCovers) {
  // Sites are taken in the order built-in, custom, remote, and each is checked only against
  // entries already accepted. In the first row m.b.com goes because b.com is listed, but x.c.com
  // stays although c.com follows later: an accepted entry is not taken out again.
  struct Row {
    const char* name;
    std::vector<std::string> builtin, custom, remote;
    // A small limit makes the overflow rows readable; it counts the short-videos entry like any
    // other.
    size_t limit;
    std::vector<std::string> want;  // the Chromium-family entries
    // Covered or repeated sites are not counted here, since they are blocked through another
    // entry. Only entries that lacked room count, short videos included: with limit 2 and two
    // built-in sites, that entry and c.com make 2.
    size_t leftOut;
  } rows[] = {
      {"sub-domains of listed sites",
       {"b.com"},
       {"m.b.com", "x.c.com"},
       {"b.com", "x.b.com", "c.com"},
       10,
       {"b.com", "youtube.com/shorts", "x.c.com", "c.com"},
       0},
      {"remote repeats the user's site",
       {},
       {"a.com"},
       {"a.com", "c.com", "www.a.com"},
       10,
       {"youtube.com/shorts", "a.com", "c.com"},
       0},
      {"a name that only ends alike is not covered",
       {},
       {"a.com"},
       {"ba.com"},
       10,
       {"youtube.com/shorts", "a.com", "ba.com"},
       0},
      // A site cut off covers nothing: the one under it is left out too, and counted.
      {"full", {}, {"a.com"}, {"c.com", "x.c.com"}, 2, {"youtube.com/shorts", "a.com"}, 2},
      {"short videos and the user's sites do not fit either",
       {"a.com", "b.com"},
       {"c.com"},
       {},
       2,
       {"a.com", "b.com"},
       2},
      {"no sites", {}, {}, {}, 10, {"youtube.com/shorts"}, 0},
  };
  for (const Row& row : rows) {
    ListEntries e = Entries(row.builtin, row.custom, row.remote, row.limit);
    EXPECT_EQ(e.Browser, row.want) << row.name;
    EXPECT_EQ(e.LeftOut, row.leftOut) << row.name;
    ASSERT_EQ(e.Firefox.size(), e.Browser.size()) << row.name;
  }
}

TEST(PoliciesTables, ItemName) {
  // Value names are one-based decimal text without padding, so the zero-based index 9 becomes
  // "10". The rows sit around the points where the number of digits grows.
  const std::pair<size_t, std::string> rows[] = {
      {0, "1"}, {1, "2"}, {8, "9"}, {9, "10"}, {10, "11"}, {99, "100"}, {40001, "40002"}};
  for (const auto& [i, want] : rows) EXPECT_EQ(os::ItemName(i), want) << i;
}

TEST(PoliciesTables, Same) {
  const Value off{"P", "N", ValueKind::kString, "off", 0};
  const Value two{"P", "N", ValueKind::kNumber, "", 2};
  struct Row {
    const char* name;
    // A reference to one of the two locals above, which must outlive the rows; a temporary placed
    // here would dangle.
    const Value& v;
    SavedValue cur;
    bool want;
  };
  // A match needs the value to exist, to have the wanted kind and to be exactly equal. The second
  // row carries the right kind and number but is still no match, because Existed is false. Text is
  // compared with case and blanks as they are.
  const Row rows[] = {
      {"missing text", off, SavedValue{}, false},
      {"missing number", two, SavedValue{.Kind = ValueKind::kNumber, .Num = 2}, false},
      {"equal text", off, str("off"), true},
      {"text differs in case", off, str("Off"), false},
      {"text with trailing blank", off, str("off "), false},
      {"equal number", two, num(2), true},
      {"other number", two, num(1), false},
      {"number wanted, text found", two, str("2"), false},
      {"text wanted, number found", off, num(0), false},
      {"other registry type", two, SavedValue{.Existed = true, .Kind = ValueKind::kOther, .Num = 2},
       false},
  };
  for (const Row& row : rows) EXPECT_EQ(same(row.v, row.cur), row.want) << row.name;
}

TEST(PoliciesTables, ListsHash) {
  // Expected digests computed independently (Python hashlib) over the documented concatenation.
  EXPECT_EQ(listsHash(std::vector<List>{{"A", {"x", "y"}}, {"B", {}}}), "33e3c0426344df93");
  // Lists without items still hash to something of their own, because the seven paths are there.
  EXPECT_EQ(listsHash(Lists({}, {})), "d45eabeeb426e72f");
  const std::vector<std::string> one = {"example.com"};
  EXPECT_EQ(listsHashOf(Entries({}, one, {})), "29899286711a4f66");
  // Differs from the digest of the empty lists above: Entries adds short videos even when no site
  // is given, so each list has one item.
  EXPECT_EQ(listsHashOf(Entries({}, {}, {})), "be58871fcb45a966");
  // Same number of entries and same first site; only a later item differs. The hash has to notice
  // this, since the check of the registry itself looks at the first item alone.
  EXPECT_NE(listsHashOf(Entries({}, {}, std::vector<std::string>{"a.com", "b.com"})),
            listsHashOf(Entries({}, {}, std::vector<std::string>{"a.com", "c.com"})));
}

// --- Policy phase and its restore ---

struct Machine {
  // Registry and state are kept for the life of the object, so what one call wrote or remembered
  // is what the next one finds. A fresh Machine is a computer on which no pass has run.
  FakeSystem sys;
  state::State s;

  // Each call starts with an empty Report, so counts and errors belong to that pass alone, and a
  // pass that had nothing to do compares equal to Report{}.
  Report policies() {
    Report r;
    policyPhase(sys, s, r);
    return r;
  }
  Report restore() {
    Report r;
    restorePhase(sys, s, r);
    return r;
  }
};

TEST(PoliciesPhase, EmptyRegistryIsWrittenOnceAndRestoredByDeletion) {
  Machine m;
  Report first = m.policies();
  EXPECT_EQ(first.PoliciesSet, static_cast<int>(kValueCount));
  EXPECT_TRUE(first.Errors.empty());
  ASSERT_EQ(m.s.SavedPolicies.size(), kValueCount);
  // An empty SavedValue is a real entry meaning that the value was absent. Without it the restore
  // could not tell which values it has to delete.
  for (const auto& [k, saved] : m.s.SavedPolicies) EXPECT_EQ(saved, SavedValue{}) << k;
  for (const Value& v : Values()) {
    SavedValue want = v.Kind == ValueKind::kString ? str(v.Str) : num(v.Num);
    EXPECT_EQ(m.sys.Stored(v.Path, v.Name), want) << v.Key();
  }

  // Clears the calls of the first pass, so the counts below show the second one alone: one read
  // for each of the 51 values and no write.
  m.sys.ResetCounts();
  Report second = m.policies();
  EXPECT_EQ(second, Report{});
  EXPECT_EQ(m.sys.counts().getValues, static_cast<int>(kValueCount));
  EXPECT_EQ(m.sys.counts().setValues, 0);

  Report undone = m.restore();
  EXPECT_TRUE(undone.Restored);
  EXPECT_TRUE(undone.Errors.empty());
  EXPECT_TRUE(m.s.SavedPolicies.empty());
  for (const Value& v : Values()) {
    // Restoring an absent value deletes it, but the key that held it is left behind empty, hence
    // no stored value beside an existing key.
    EXPECT_EQ(m.sys.Stored(v.Path, v.Name), std::nullopt) << v.Key();
    EXPECT_TRUE(m.sys.HasKey(v.Path)) << v.Key();  // the keys made for the values stay
  }

  // A second undo has nothing left to do.
  EXPECT_EQ(m.restore(), Report{});
}

TEST(PoliciesPhase, ValueFoundBeforehandIsRememberedAndPutBack) {
  struct Row {
    const char* name;
    std::string_view path;
    std::string_view value;
    SavedValue found;  // as someone left it (Kind may be a raw registry type)
    // Text and numbers are remembered in full. For any other registry type only its presence and
    // kind are kept, not its content.
    SavedValue saved;  // what the phase remembers
    // False only where the value was right already. It is then not counted, which gives 50 instead
    // of 51, but it is still remembered.
    bool rewritten;
    // Empty for the binary and the 64-bit value: their content was not remembered, so the restore
    // deletes the value instead of putting something different in its place.
    std::optional<SavedValue> afterRestore;
  };
  const Row rows[] = {
      {"number found as text", kChrome, "ForceGoogleSafeSearch", str("1"), str("1"), true,
       str("1")},
      {"binary value", kEdge, "ForceBingSafeSearch",
       SavedValue{.Kind = ValueKind::kOther, .Str = "ab"},
       SavedValue{.Existed = true, .Kind = ValueKind::kOther}, true, std::nullopt},
      {"64-bit number", kFirefoxDoh, "Enabled", SavedValue{.Kind = ValueKind::kOther, .Num = 0},
       SavedValue{.Existed = true, .Kind = ValueKind::kOther}, true, std::nullopt},
      {"already right", kVivaldi, "ForceYouTubeRestrict", num(2), num(2), false, num(2)},
      {"moderate instead of strict", kBrave, "ForceYouTubeRestrict", num(1), num(1), true, num(1)},
      {"text in another case", kYandex, "DnsOverHttpsMode", str("Off"), str("Off"), true,
       str("Off")},
      {"user's own text", kChromium, "DnsOverHttpsMode", str("secure"), str("secure"), true,
       str("secure")},
  };
  for (const Row& row : rows) {
    Machine m;
    m.sys.PutValue(row.path, row.value, row.found);
    Report r = m.policies();
    const int all = static_cast<int>(kValueCount);
    EXPECT_EQ(r.PoliciesSet, row.rewritten ? all : all - 1) << row.name;
    EXPECT_EQ(m.s.SavedPolicies.at(key(row.path, row.value)), row.saved) << row.name;
    Value want;
    // Looks the wanted value up by path and name, so new rows in Values() do not disturb this
    // test.
    for (const Value& v : Values()) {
      if (v.Path == row.path && v.Name == row.value) want = v;
    }
    EXPECT_EQ(m.sys.Stored(row.path, row.value),
              want.Kind == ValueKind::kString ? str(want.Str) : num(want.Num))
        << row.name;

    Report undone = m.restore();
    EXPECT_TRUE(undone.Errors.empty()) << row.name;
    EXPECT_EQ(m.sys.Stored(row.path, row.value), row.afterRestore) << row.name;
  }
}

// Only the first pass that sees a value records it. If a later pass recorded it again, the
// hand-made text "0" would replace the original number 0, and the restore would bring back the
// wrong one.
TEST(PoliciesPhase, HandChangeIsRepairedButTheFirstValueStaysRemembered) {
  Machine m;
  m.sys.PutValue(kChrome, "ForceGoogleSafeSearch", num(0));
  m.policies();
  m.sys.PutValue(kChrome, "ForceGoogleSafeSearch", str("0"));
  m.sys.PutValue(kFirefox, "DisablePrivateBrowsing", num(0));  // missing before the first pass

  Report r = m.policies();
  // Just the two values changed by hand are written; the other 49 were still in place.
  EXPECT_EQ(r.PoliciesSet, 2);
  EXPECT_EQ(m.sys.Stored(kChrome, "ForceGoogleSafeSearch"), num(1));
  EXPECT_EQ(m.sys.Stored(kFirefox, "DisablePrivateBrowsing"), num(1));
  EXPECT_EQ(m.s.SavedPolicies.at(key(kChrome, "ForceGoogleSafeSearch")), num(0));
  EXPECT_EQ(m.s.SavedPolicies.at(key(kFirefox, "DisablePrivateBrowsing")), SavedValue{});

  m.restore();
  EXPECT_EQ(m.sys.Stored(kChrome, "ForceGoogleSafeSearch"), num(0));
  // It was missing before the first pass, so the restore deletes it, even though someone set it to
  // 0 in between.
  EXPECT_EQ(m.sys.Stored(kFirefox, "DisablePrivateBrowsing"), std::nullopt);
}

TEST(PoliciesPhase, UnreadableValueIsNeitherRememberedNorWritten) {
  Machine m;
  // A failure named with a key path hits each value read under that key, here Enabled and Locked,
  // and leaves the other keys working.
  m.sys.Fail("GetValue:" + std::string(kFirefoxDoh), "Access is denied.");
  const std::vector<std::string> wantErrors = {
      R"(read SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS\Enabled: Access is denied.)",
      R"(read SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS\Locked: Access is denied.)",
  };
  for (int pass = 1; pass <= 2; ++pass) {
    Report r = m.policies();
    EXPECT_EQ(r.Errors, wantErrors) << "pass " << pass;
    // The first pass writes 51 - 2 = 49 values. The second finds those in place and writes none,
    // yet reports both read errors again.
    EXPECT_EQ(r.PoliciesSet, pass == 1 ? static_cast<int>(kValueCount) - 2 : 0) << "pass " << pass;
    // An entry made without reading the value would claim that it was absent, and a later restore
    // would then delete whatever is really there.
    EXPECT_FALSE(m.s.SavedPolicies.contains(key(kFirefoxDoh, "Enabled"))) << "pass " << pass;
    EXPECT_FALSE(m.s.SavedPolicies.contains(key(kFirefoxDoh, "Locked"))) << "pass " << pass;
    EXPECT_EQ(m.sys.Stored(kFirefoxDoh, "Enabled"), std::nullopt) << "pass " << pass;
  }

  m.sys.ClearFailures();
  // Once the key can be read, both values are remembered and written as on a first pass, which
  // completes the 51 entries.
  Report healed = m.policies();
  EXPECT_TRUE(healed.Errors.empty());
  EXPECT_EQ(healed.PoliciesSet, 2);
  EXPECT_EQ(m.s.SavedPolicies.size(), kValueCount);
}

TEST(PoliciesPhase, FailedWriteKeepsTheRememberedValue) {
  Machine m;
  m.sys.PutValue(kEdge, "ForceBingSafeSearch", num(0));
  m.sys.Fail("SetValue:" + std::string(kEdge), "Access is denied.");
  Report r = m.policies();
  // Eight of the 51 values live under Edge's key: the four common ones, Bing, guest mode, proxy
  // and extensions. One refused value does not stop the rest, so 43 are written.
  EXPECT_EQ(r.PoliciesSet, static_cast<int>(kValueCount) - 8);
  // Errors follow the order of Values(), not that of the names, so the rows added later come last.
  EXPECT_EQ(
      r.Errors,
      (std::vector<std::string>{
          R"(set SOFTWARE\Policies\Microsoft\Edge\DnsOverHttpsMode: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\ForceGoogleSafeSearch: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\ForceYouTubeRestrict: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\InPrivateModeAvailability: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\ForceBingSafeSearch: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\BrowserGuestModeEnabled: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\ProxySettings: Access is denied.)",
          R"(set SOFTWARE\Policies\Microsoft\Edge\ExtensionSettings: Access is denied.)",
      }));
  // The entry does not depend on the write: refused values are remembered too, with the number 0
  // that was found for Bing.
  EXPECT_EQ(m.s.SavedPolicies.size(), kValueCount);
  EXPECT_EQ(m.s.SavedPolicies.at(key(kEdge, "ForceBingSafeSearch")), num(0));
}

TEST(PoliciesPhase, ValueOfAKeyThatMovedIsPutBackWhileBlocking) {
  // An earlier version wrote Yandex Browser's values under a key no browser reads, and saved
  // what it found there.
  Machine m;
  // Neither key is in Values() any more. That is how the policy phase recognises entries to put
  // back while protection is still on. One was absent before, the other held 1.
  m.s.SavedPolicies = {{key(kOldYandex, "DnsOverHttpsMode"), SavedValue{}},
                       {key(kOldYandex, "ForceYouTubeRestrict"), num(1)}};
  m.sys.PutValue(kOldYandex, "DnsOverHttpsMode", str("off"));
  m.sys.PutValue(kOldYandex, "ForceYouTubeRestrict", num(2));
  m.sys.Fail("RestoreValue:" + std::string(kOldYandex), "denied");

  Report r = m.policies();
  EXPECT_EQ(r.Errors,
            (std::vector<std::string>{
                R"(restore SOFTWARE\Policies\Yandex\YandexBrowser\DnsOverHttpsMode: denied)",
                R"(restore SOFTWARE\Policies\Yandex\YandexBrowser\ForceYouTubeRestrict: denied)",
            }));
  // The 51 current values are remembered as usual, and the two old entries stay because putting
  // them back failed; the next pass can then try again.
  EXPECT_EQ(m.s.SavedPolicies.size(), kValueCount + 2);

  m.sys.ClearFailures();
  r = m.policies();
  EXPECT_EQ(r, Report{});  // tidying is not the undoing that Restored reports
  EXPECT_EQ(m.s.SavedPolicies.size(), kValueCount);
  EXPECT_EQ(m.sys.Stored(kOldYandex, "DnsOverHttpsMode"), std::nullopt);
  EXPECT_EQ(m.sys.Stored(kOldYandex, "ForceYouTubeRestrict"), num(1));
  // The current Yandex key is a different path and keeps the enforced value while the old one goes
  // back to 1.
  EXPECT_EQ(m.sys.Stored(kYandex, "ForceYouTubeRestrict"), num(2));
}

TEST(PoliciesTables, ExtensionSettingsMergedIntoAnAdministratorsOwn) {
  auto text = [](std::string s) { return str(std::move(s)); };
  const std::string ours = R"({"*":{"blocked_permissions":["proxy"]}})";
  // Text that is no JSON object, or a value that is no text, is replaced as a whole. Otherwise
  // "proxy" is added to each blocked_permissions list that exists, and "*" gets one if it has
  // none. An extension without such a list, like "def", stays as it is.
  struct Row {
    const char* name;
    SavedValue cur;
    std::optional<std::string> want;  // nullopt: already as it must be
  } rows[] = {
      {"none", SavedValue{}, ours},
      {"not JSON", text("{"), ours},
      {"not an object", text("[1]"), ours},
      {"a number", num(1), ours},
      {"settings for all, kept in their order",
       text(R"({"*":{"installation_mode":"allowed","blocked_permissions":["usb"]},"abc":{}})"),
       R"({"*":{"installation_mode":"allowed","blocked_permissions":["usb","proxy"]},"abc":{}})"},
      {"an extension with its own list gets it too",
       text(R"({"abc":{"blocked_permissions":[]},"def":{"installation_mode":"blocked"}})"),
       R"({"abc":{"blocked_permissions":["proxy"]},"def":{"installation_mode":"blocked"},)"
       R"("*":{"blocked_permissions":["proxy"]}})"},
      {"settings for all that are no object", text(R"({"*":"x"})"), ours},
      {"already there, however written", text(R"({ "*": { "blocked_permissions": [ "proxy" ] } })"),
       std::nullopt},
  };
  // The result is compared as text, so key order and compact form matter too: a new "*" goes after
  // the existing keys. The stored text, in contrast, is judged by its parsed content, which is why
  // extra blanks still count as already in place.
  for (const Row& row : rows) EXPECT_EQ(mergedExtensionSettings(row.cur), row.want) << row.name;
}

TEST(PoliciesPhase, ExtensionSettingsOfAnAdministratorAreMergedAndPutBack) {
  Machine m;
  const std::string theirs = R"({"abc":{"installation_mode":"force_installed"}})";
  // Present before the first pass, so this exact text is what SavedPolicies remembers.
  m.sys.PutValue(kChrome, "ExtensionSettings", str(theirs));
  m.policies();
  const std::string merged =
      R"({"abc":{"installation_mode":"force_installed"},"*":{"blocked_permissions":["proxy"]}})";
  EXPECT_EQ(m.sys.Stored(kChrome, "ExtensionSettings"), str(merged));
  // In place, it stays; changed by hand, it is merged into again.
  EXPECT_EQ(m.policies(), Report{});
  // This edit drops "abc". The merge starts from what is stored now, so the next pass adds only
  // the proxy ban and does not bring "abc" back; the restore does.
  m.sys.PutValue(kChrome, "ExtensionSettings", str(R"({"*":{}})"));
  EXPECT_EQ(m.policies().PoliciesSet, 1);
  EXPECT_EQ(m.sys.Stored(kChrome, "ExtensionSettings"),
            str(R"({"*":{"blocked_permissions":["proxy"]}})"));
  // Removal puts back what the administrator had.
  m.restore();
  EXPECT_EQ(m.sys.Stored(kChrome, "ExtensionSettings"), str(theirs));
}

TEST(PoliciesRestore, SortedOrderAndFailedEntriesStay) {
  Machine m;
  // Listed out of order on purpose: the errors below must come sorted by full key, Brave before
  // Chrome and DnsOverHttpsMode before the Force names.
  m.s.SavedPolicies = {
      {key(kChrome, "ForceGoogleSafeSearch"), num(0)},
      {key(kBrave, "DnsOverHttpsMode"), str("automatic")},
      {key(kChrome, "DnsOverHttpsMode"), SavedValue{}},
      {key(kBrave, "ForceYouTubeRestrict"), num(1)},
  };
  const auto saved = m.s.SavedPolicies;
  // Without a key path the failure applies to every restore, so nothing goes back.
  m.sys.Fail("RestoreValue", "denied");
  Report r = m.restore();
  EXPECT_EQ(r.Errors,
            (std::vector<std::string>{
                R"(restore SOFTWARE\Policies\BraveSoftware\Brave\DnsOverHttpsMode: denied)",
                R"(restore SOFTWARE\Policies\BraveSoftware\Brave\ForceYouTubeRestrict: denied)",
                R"(restore SOFTWARE\Policies\Google\Chrome\DnsOverHttpsMode: denied)",
                R"(restore SOFTWARE\Policies\Google\Chrome\ForceGoogleSafeSearch: denied)",
            }));
  EXPECT_FALSE(r.Restored);
  EXPECT_EQ(m.s.SavedPolicies, saved);

  // Only Chrome's key is still refused: Brave's values go back and their entries go.
  m.sys.ClearFailures();
  m.sys.Fail("RestoreValue:" + std::string(kChrome), "denied");
  r = m.restore();
  // One value put back is enough for Restored, even when others fail in the same pass. Errors and
  // Restored can therefore both be set.
  EXPECT_TRUE(r.Restored);
  EXPECT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(m.s.SavedPolicies.size(), 2u);
  EXPECT_EQ(m.sys.Stored(kBrave, "DnsOverHttpsMode"), str("automatic"));
  EXPECT_EQ(m.sys.Stored(kBrave, "ForceYouTubeRestrict"), num(1));
}

TEST(PoliciesRestore, KeyWithoutValueNameIsDroppedWithOneErrorLine) {
  Machine m;
  // The first key has no backslash at all and the second has nothing after its last one, so
  // neither names a value. The third is well formed and shows that bad entries do not stop the
  // others.
  m.s.SavedPolicies = {
      {"NoBackslash", num(1)},
      {R"(SOFTWARE\Policies\Vivaldi\)", num(1)},
      {R"(SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS\Enabled)", num(5)},
  };
  Report r = m.restore();
  EXPECT_EQ(r.Errors, (std::vector<std::string>{
                          "restore NoBackslash: no value name",
                          R"(restore SOFTWARE\Policies\Vivaldi\: no value name)",
                      }));
  EXPECT_TRUE(r.Restored);
  // Malformed entries are dropped because no later pass could restore them either; kept, they
  // would raise the same error each time.
  EXPECT_TRUE(m.s.SavedPolicies.empty());
  // Split at the last backslash: the value lands in the DNSOverHTTPS key.
  EXPECT_EQ(m.sys.Stored(kFirefoxDoh, "Enabled"), num(5));
  // Only the well-formed entry reached the registry; the other two were turned down before any
  // call.
  EXPECT_EQ(m.sys.counts().restores, 1);
  EXPECT_EQ(m.restore(), Report{});
}

// --- URL lists ---

struct ListMachine {
  // Like Machine, but for the lists: the registry and the stored hash carry over from one call to
  // the next.
  FakeSystem sys;
  state::State s;

  // The lists of these sites alone (as built-in ones: they come before short videos).
  Report write(const sites::SiteList& sites) {
    Report r;
    ListEntries e = Entries(sites, {}, {});
    // The hash has to come from the same entries that are passed in, because the phase stores it
    // as the mark of what it wrote.
    listPhase(sys, s, e, listsHashOf(e), r);
    return r;
  }
  Report remove() {
    Report r;
    listRemovalPhase(sys, s, r);
    return r;
  }
  // Reduces a stored value to its text. Empty means that the value is missing, which differs from
  // a value holding empty text.
  std::optional<std::string> item(std::string_view path, std::string_view name) const {
    auto v = sys.Stored(path, name);
    return v ? std::optional(v->Str) : std::nullopt;
  }
};

TEST(PoliciesLists, WrittenOnceThenOnlyChecked) {
  for (const sites::SiteList& sites :
       {sites::SiteList{}, sites::SiteList{"a.com"}, sites::SiteList{"a.com", "b.org", "c.net"}}) {
    const size_t n = sites.size();
    ListMachine m;
    // A leftover list under the old Yandex path, which the first write is expected to clear away.
    m.sys.PutValue(blocklist(kOldYandex), "1", str("old.com"));
    Report r = m.write(sites);
    EXPECT_TRUE(r.ListsWritten) << n;
    EXPECT_TRUE(r.Errors.empty()) << n;
    EXPECT_EQ(m.s.ListsHash, listsHashOf(Entries(sites, {}, {}))) << n;
    EXPECT_EQ(m.sys.counts().setLists, 7) << n;
    for (size_t i = 0; i < 7; ++i) {
      std::vector<std::string> names = m.sys.ValueNames(kListPaths[i]);
      // One more than the sites, for short videos; with no sites at all each list still has that
      // single item.
      EXPECT_EQ(names.size(), n + 1) << n << " sites, list " << i;
    }
    // ItemName counts from zero, so n is the place right after the sites: with three sites, short
    // videos are value "4".
    EXPECT_EQ(m.item(blocklist(kChrome), os::ItemName(n)), "youtube.com/shorts") << n;
    EXPECT_EQ(m.item(kFirefoxBlock, os::ItemName(n)), "*://*.youtube.com/shorts*") << n;
    // The list an earlier version wrote where no browser reads it goes.
    EXPECT_FALSE(m.sys.HasKey(blocklist(kOldYandex))) << n;

    m.sys.ResetCounts();
    r = m.write(sites);
    EXPECT_EQ(r, Report{}) << n;
    // One read for each list, however long it is: with the hash unchanged, only the first item is
    // looked at.
    EXPECT_EQ(m.sys.counts().getValues, 7) << n;
    EXPECT_EQ(m.sys.counts().setLists, 0) << n;
  }
}

TEST(PoliciesLists, TamperingWithTheFirstItemIsRepaired) {
  const sites::SiteList sites = {"a.com", "b.org", "c.net"};
  struct Row {
    const char* name;
    // Restoring an empty SavedValue deletes the value, which is how some rows take an item away.
    std::function<void(FakeSystem&)> tamper;
    // Follows from the check reading value "1" alone. A missing key counts as a missing first
    // item, while a change to value "2" does not trigger a rewrite as long as the hash still
    // matches.
    bool rewritten;
  };
  const Row rows[] = {
      {"value 1 deleted",
       [](FakeSystem& f) { ASSERT_FALSE(f.RestoreValue(blocklist(kEdge), "1", {})); }, true},
      {"Firefox key deleted", [](FakeSystem& f) { ASSERT_FALSE(f.DeleteKey(kFirefoxBlock)); },
       true},
      {"value 1 changed", [](FakeSystem& f) { f.PutValue(blocklist(kVivaldi), "1", str("b.org")); },
       true},
      {"value 2 changed", [](FakeSystem& f) { f.PutValue(blocklist(kChrome), "2", str("x.com")); },
       false},
      {"value 2 deleted",
       [](FakeSystem& f) { ASSERT_FALSE(f.RestoreValue(kFirefoxBlock, "2", {})); }, false},
  };
  for (const Row& row : rows) {
    ListMachine m;
    m.write(sites);
    row.tamper(m.sys);
    m.sys.ResetCounts();
    Report r = m.write(sites);
    EXPECT_EQ(r.ListsWritten, row.rewritten) << row.name;
    // Damage to one list has all seven written again, not just the one that was touched.
    EXPECT_EQ(m.sys.counts().setLists, row.rewritten ? 7 : 0) << row.name;
    if (row.rewritten) {
      EXPECT_EQ(m.item(blocklist(kEdge), "1"), "a.com") << row.name;
      EXPECT_EQ(m.item(blocklist(kVivaldi), "1"), "a.com") << row.name;
      EXPECT_EQ(m.item(kFirefoxBlock, "1"), "*://*.a.com/*") << row.name;
      // Three sites and short videos.
      EXPECT_EQ(m.sys.ValueNames(kFirefoxBlock).size(), 4u) << row.name;
    }
  }
}

TEST(PoliciesLists, NewSiteRewritesAllSeven) {
  ListMachine m;
  m.write({"a.com", "b.org"});
  m.sys.ResetCounts();
  // The first item stays a.com, so the check of value "1" would pass; the changed hash alone
  // causes the rewrite. The new site takes value "3", which short videos held before.
  const sites::SiteList more = {"a.com", "b.org", "z.io"};
  Report r = m.write(more);
  EXPECT_TRUE(r.ListsWritten);
  EXPECT_EQ(m.sys.counts().setLists, 7);
  EXPECT_EQ(m.s.ListsHash, listsHashOf(Entries(more, {}, {})));
  EXPECT_EQ(m.item(blocklist(kYandex), "3"), "z.io");
  EXPECT_EQ(m.item(kFirefoxBlock, "3"), "*://*.z.io/*");
}

TEST(PoliciesLists, FailedKeyKeepsTheOldHashUntilAPassSucceeds) {
  ListMachine m;
  const sites::SiteList before = {"a.com"};
  const sites::SiteList after = {"a.com", "b.org"};
  m.write(before);
  const std::string oldHash = m.s.ListsHash;
  // Chromium is fourth of the seven, so the pass has lists to write both before and after the
  // failure.
  m.sys.Fail("SetList:" + blocklist(kChromium), "Access is denied.");

  for (int pass = 1; pass <= 2; ++pass) {
    m.sys.ResetCounts();
    Report r = m.write(after);
    EXPECT_FALSE(r.ListsWritten) << "pass " << pass;
    EXPECT_EQ(r.Errors,
              std::vector<std::string>{
                  R"(list SOFTWARE\Policies\Chromium\URLBlocklist: Access is denied.)"})
        << "pass " << pass;
    // The refused call is counted too. Seven in both passes shows that a failure does not end the
    // loop and that the retry covers all lists, not only the failed one.
    EXPECT_EQ(m.sys.counts().setLists, 7) << "pass " << pass;
    // The hash moves on only when all seven lists were written. Storing the new one now would make
    // the next pass take the Chromium list, whose first item is still a.com, for finished.
    EXPECT_EQ(m.s.ListsHash, oldHash) << "pass " << pass;
    EXPECT_EQ(m.item(blocklist(kBrave), "2"), "b.org") << "pass " << pass;
  }

  m.sys.ClearFailures();
  Report r = m.write(after);
  EXPECT_TRUE(r.ListsWritten);
  EXPECT_EQ(m.s.ListsHash, listsHashOf(Entries(after, {}, {})));
  EXPECT_EQ(m.item(blocklist(kChromium), "2"), "b.org");
}

TEST(PoliciesLists, RemovalDeletesTheSevenKeysOnlyAfterACompleteWrite) {
  // A first pass that failed half-way leaves no hash, so nothing is deleted.
  ListMachine m;
  // Firefox's list is written last, so the six browser lists are already there when this pass
  // fails.
  m.sys.Fail("SetList:" + std::string(kFirefoxBlock), "Access is denied.");
  m.write({"a.com"});
  ASSERT_TRUE(m.s.ListsHash.empty());
  // The empty hash says that no complete write took place, so the removal stops before it touches
  // any key, and Chrome's list stays.
  EXPECT_EQ(m.remove(), Report{});
  EXPECT_EQ(m.sys.counts().deleteKeys, 0);
  EXPECT_TRUE(m.sys.HasKey(blocklist(kChrome)));

  m.sys.ClearFailures();
  m.write({"a.com"});
  // The parent of Firefox's list is made explicitly, to show further down that the removal takes
  // only the Block key below it.
  m.sys.PutKey(R"(SOFTWARE\Policies\Mozilla\Firefox\WebsiteFilter)");
  m.sys.Fail("DeleteKey:" + blocklist(kVivaldi), "Access is denied.");
  Report r = m.remove();
  EXPECT_EQ(r.Errors, std::vector<std::string>{
                          R"(delete SOFTWARE\Policies\Vivaldi\URLBlocklist: Access is denied.)"});
  EXPECT_FALSE(r.Restored);
  // Kept because one key is still there; clearing it would make the next removal return without
  // trying Vivaldi again.
  EXPECT_FALSE(m.s.ListsHash.empty());
  EXPECT_FALSE(m.sys.HasKey(blocklist(kChrome)));
  EXPECT_TRUE(m.sys.HasKey(blocklist(kVivaldi)));

  m.sys.ClearFailures();
  m.sys.ResetCounts();
  m.sys.PutValue(blocklist(kOldYandex), "1", str("old.com"));
  r = m.remove();
  EXPECT_TRUE(r.Restored);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(m.s.ListsHash.empty());
  // The seven, and the one an earlier version wrote for Yandex Browser.
  EXPECT_EQ(m.sys.counts().deleteKeys, 8);
  for (const std::string& path : kListPaths) EXPECT_FALSE(m.sys.HasKey(path)) << path;
  EXPECT_FALSE(m.sys.HasKey(blocklist(kOldYandex)));
  EXPECT_TRUE(m.sys.HasKey(R"(SOFTWARE\Policies\Mozilla\Firefox\WebsiteFilter)"));
  // With the hash cleared the removal has nothing to act on, so calling it again is harmless.
  EXPECT_EQ(m.remove(), Report{});
}

}  // namespace
}  // namespace keldrin::engine
