#include "engine/safe_search.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sites/safe_search_targets.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

using os::FakeSystem;
using os::System;

using sites::SafeSearchTargets;
using Cache = std::map<std::string, std::string>;

const std::string kGoogle = "forcesafesearch.google.com";
const std::string kBing = "strict.bing.com";
const std::string kDDG = "safe.duckduckgo.com";

TEST(SafeSearchTargetsTest, EnginesHostsAndFallbacks) {
  const auto& t = SafeSearchTargets();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].SafeHost, kGoogle);
  EXPECT_EQ(t[0].FallbackIP, "216.239.38.120");
  EXPECT_EQ(t[1].SafeHost, kBing);
  EXPECT_EQ(t[1].FallbackIP, "204.79.197.220");
  EXPECT_EQ(t[2].SafeHost, kDDG);
  EXPECT_EQ(t[2].FallbackIP, "");
  EXPECT_EQ(t[1].Hosts, (std::vector<std::string>{"bing.com", "www.bing.com"}));
  EXPECT_EQ(t[2].Hosts, (std::vector<std::string>{"duckduckgo.com", "www.duckduckgo.com"}));

  // Google: the main domain first, each domain followed by its www form, 26 distinct domains.
  const auto& g = t[0].Hosts;
  ASSERT_EQ(g.size(), 52u);
  EXPECT_EQ(g[0], "google.com");
  std::set<std::string> distinct(g.begin(), g.end());
  EXPECT_EQ(distinct.size(), 52u);
  for (size_t i = 0; i < g.size(); i += 2) {
    EXPECT_TRUE(g[i].starts_with("google.")) << g[i];
    EXPECT_EQ(g[i + 1], "www." + g[i]) << i;
  }
  // Built once: every call hands out the same list.
  EXPECT_EQ(&SafeSearchTargets(), &t);
}

// The mappings expected when the engines resolve to these addresses ("" = left out).
std::vector<hosts::Mapping> expected(const std::vector<std::string>& ips) {
  std::vector<hosts::Mapping> out;
  for (size_t i = 0; i < SafeSearchTargets().size(); ++i) {
    if (ips[i].empty()) continue;
    for (const std::string& h : SafeSearchTargets()[i].Hosts) out.push_back({ips[i], h});
  }
  return out;
}

TEST(SafeMappingsTest, CacheResolverAndFallback) {
  struct Row {
    const char* name;
    Cache cache;
    std::map<std::string, std::vector<std::string>> resolver;
    std::vector<std::string> ips;  // Google, Bing, DuckDuckGo
    std::vector<std::string> lookups;
    Cache cacheAfter;
    size_t count;
  };
  const std::map<std::string, std::vector<std::string>> all = {
      {kGoogle, {"142.250.1.1"}}, {kBing, {"204.79.197.200"}}, {kDDG, {"3.3.3.3"}}};
  const Cache full = {{kGoogle, "142.250.1.1"}, {kBing, "204.79.197.200"}, {kDDG, "3.3.3.3"}};
  const Row rows[] = {
      {"empty cache, resolver answers",
       {},
       all,
       {"142.250.1.1", "204.79.197.200", "3.3.3.3"},
       {kGoogle, kBing, kDDG},
       full,
       56},
      {"all cached: no look-up, cache wins over resolver",
       full,
       {{kGoogle, {"9.9.9.9"}}, {kBing, {"9.9.9.9"}}, {kDDG, {"9.9.9.9"}}},
       {"142.250.1.1", "204.79.197.200", "3.3.3.3"},
       {},
       full,
       56},
      {"several addresses: the first is used and stored",
       {},
       {{kGoogle, {"142.250.5.5", "142.250.6.6"}}, {kBing, {"204.79.197.7", "8.8.8.8"}}},
       {"142.250.5.5", "204.79.197.7", ""},
       {kGoogle, kBing, kDDG},
       {{kGoogle, "142.250.5.5"}, {kBing, "204.79.197.7"}},
       54},
      {"resolver fails: fallbacks, DuckDuckGo left out, nothing cached",
       {},
       {},
       {"216.239.38.120", "204.79.197.220", ""},
       {kGoogle, kBing, kDDG},
       {},
       54},
      {"an empty cache entry counts as missing",
       {{kBing, ""}},
       all,
       {"142.250.1.1", "204.79.197.200", "3.3.3.3"},
       {kGoogle, kBing, kDDG},
       full,
       56},
      {"partly cached, the rest unresolvable",
       {{kDDG, "3.3.3.3"}},
       {},
       {"216.239.38.120", "204.79.197.220", "3.3.3.3"},
       {kGoogle, kBing},
       {{kDDG, "3.3.3.3"}},
       56},
  };
  for (const Row& row : rows) {
    FakeSystem sys;
    for (const auto& [host, addrs] : row.resolver) sys.SetResolve(host, addrs);
    state::State s;
    s.SafeIPs = row.cache;

    std::vector<hosts::Mapping> got = safeMappings(sys, s);

    EXPECT_EQ(got.size(), row.count) << row.name;
    EXPECT_EQ(got, expected(row.ips)) << row.name;
    EXPECT_EQ(sys.counts().lookups, row.lookups) << row.name;
    EXPECT_EQ(s.SafeIPs, row.cacheAfter) << row.name;
  }
}

TEST(SafeMappingsTest, LaterPasses) {
  FakeSystem sys;
  state::State s;

  // Unresolvable: the fallbacks are used and the look-ups are asked again on every pass.
  EXPECT_EQ(safeMappings(sys, s).size(), 54u);
  EXPECT_EQ(safeMappings(sys, s).size(), 54u);
  EXPECT_EQ(sys.counts().lookups.size(), 6u);
  EXPECT_TRUE(s.SafeIPs.empty());

  // Resolvable: looked up once, then served from the cache.
  sys.SetResolve(kGoogle, {"142.250.1.1"});
  sys.SetResolve(kBing, {"204.79.197.200"});
  sys.SetResolve(kDDG, {"3.3.3.3"});
  sys.ResetCounts();
  std::vector<hosts::Mapping> first = safeMappings(sys, s);
  EXPECT_EQ(first.size(), 56u);
  EXPECT_EQ(sys.counts().lookups.size(), 3u);
  sys.ResetCounts();
  EXPECT_EQ(safeMappings(sys, s), first);
  EXPECT_TRUE(sys.counts().lookups.empty());

  // A remote list refresh clears the cache: the new address replaces the old one.
  sys.SetResolve(kGoogle, {"172.217.4.4"});
  s.SafeIPs.clear();
  EXPECT_EQ(safeMappings(sys, s), expected({"172.217.4.4", "204.79.197.200", "3.3.3.3"}));
  EXPECT_EQ(s.SafeIPs[kGoogle], "172.217.4.4");
}

TEST(SafeSearchTargetsTest, TrustedAddresses) {
  const auto& t = SafeSearchTargets();
  struct Row {
    size_t target;
    const char* address;
    bool trusted;
  } rows[] = {
      // The fallbacks, and other addresses of the owners' own front ends.
      {0, "216.239.38.120", true},
      {0, "142.250.74.46", true},
      {1, "204.79.197.220", true},
      {1, "13.107.21.200", true},
      // Another company's, or the other engine's.
      {0, "9.9.9.9", false},
      {0, "204.79.197.220", false},
      {1, "216.239.38.120", false},
      // Google Cloud and Azure rent to anyone: a server there is nobody's front end.
      {0, "34.120.1.1", false},
      {1, "20.1.2.3", false},
      // DuckDuckGo publishes no ranges: any public address.
      {2, "52.142.124.215", true},
      {2, "9.9.9.9", true},
      // Never a public front end.
      {2, "10.0.0.1", false},
      {2, "192.168.1.1", false},
      {2, "100.64.0.1", false},
      {2, "169.254.1.1", false},
      {2, "127.0.0.1", false},
      {2, "0.0.0.0", false},
      {2, "224.0.0.1", false},
      {2, "255.255.255.255", false},
      {2, "198.18.0.1", false},
      // No address at all.
      {2, "", false},
      {2, "1.2.3", false},
      {2, "1.2.3.4.5", false},
      {2, "1.2.3.256", false},
      {2, "01.2.3.4", false},
      {2, "1.2.3.4 ", false},
      {2, "::ffff:1.2.3.4", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sites::TrustedSafeAddress(t[row.target], row.address), row.trusted)
        << t[row.target].Owner << " " << row.address;
  }
}

// A hosts line or a DNS server that answers another address for a safe-search host would send
// all of the engine's searches there: the answer is refused and the fallback used, with a
// warning, and nothing is cached. An answer saved before addresses were checked goes too.
TEST(SafeMappingsTest, AnswersOutsideTheOwnersRangesAreRefused) {
  FakeSystem sys;
  state::State s;
  s.SafeIPs = {{kBing, "10.1.2.3"}};
  sys.SetResolve(kGoogle, {"9.9.9.9"});
  sys.SetResolve(kBing, {"9.9.9.9", "204.79.197.200"});
  sys.SetResolve(kDDG, {"192.168.1.1"});
  std::vector<std::string> warnings;
  EXPECT_EQ(safeMappings(sys, s, &warnings), expected({"216.239.38.120", "204.79.197.200", ""}));
  EXPECT_EQ(s.SafeIPs, (Cache{{kBing, "204.79.197.200"}}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "safe search: forcesafesearch.google.com answered 9.9.9.9, not an address of "
                "Google; 216.239.38.120 is used instead",
                "safe search: strict.bing.com answered 10.1.2.3, not an address of Microsoft; "
                "204.79.197.200 is used instead",
                "safe search: safe.duckduckgo.com answered 192.168.1.1, not a public address; "
                "DuckDuckGo is left without safe search",
            }));

  // Asked again on the next pass, like a failed look-up; the refusal is said again.
  warnings.clear();
  sys.ResetCounts();
  safeMappings(sys, s, &warnings);
  EXPECT_EQ(sys.counts().lookups, (std::vector<std::string>{kGoogle, kDDG}));
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
}  // namespace keldrin::engine
