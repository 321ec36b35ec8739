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
      {kGoogle, {"1.1.1.1"}}, {kBing, {"2.2.2.2"}}, {kDDG, {"3.3.3.3"}}};
  const Cache full = {{kGoogle, "1.1.1.1"}, {kBing, "2.2.2.2"}, {kDDG, "3.3.3.3"}};
  const Row rows[] = {
      {"empty cache, resolver answers",
       {},
       all,
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
       {kGoogle, kBing, kDDG},
       full,
       56},
      {"all cached: no look-up, cache wins over resolver",
       full,
       {{kGoogle, {"9.9.9.9"}}, {kBing, {"9.9.9.9"}}, {kDDG, {"9.9.9.9"}}},
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
       {},
       full,
       56},
      {"several addresses: the first is used and stored",
       {},
       {{kGoogle, {"5.5.5.5", "6.6.6.6"}}, {kBing, {"7.7.7.7", "8.8.8.8"}}},
       {"5.5.5.5", "7.7.7.7", ""},
       {kGoogle, kBing, kDDG},
       {{kGoogle, "5.5.5.5"}, {kBing, "7.7.7.7"}},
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
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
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
  sys.SetResolve(kGoogle, {"1.1.1.1"});
  sys.SetResolve(kBing, {"2.2.2.2"});
  sys.SetResolve(kDDG, {"3.3.3.3"});
  sys.ResetCounts();
  std::vector<hosts::Mapping> first = safeMappings(sys, s);
  EXPECT_EQ(first.size(), 56u);
  EXPECT_EQ(sys.counts().lookups.size(), 3u);
  sys.ResetCounts();
  EXPECT_EQ(safeMappings(sys, s), first);
  EXPECT_TRUE(sys.counts().lookups.empty());

  // A remote list refresh clears the cache: the new address replaces the old one.
  sys.SetResolve(kGoogle, {"4.4.4.4"});
  s.SafeIPs.clear();
  EXPECT_EQ(safeMappings(sys, s), expected({"4.4.4.4", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(s.SafeIPs[kGoogle], "4.4.4.4");
}

}  // namespace
}  // namespace keldrin::engine
