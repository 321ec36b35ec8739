#include "sites/sites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sites/site_tables.h"

namespace keldrin::sites {
namespace {

struct Case {
  std::string input;
  std::string want;
};

TEST(SitesPattern, AcceptsExactlyDottedLabels) {
  const struct {
    std::string text;
    bool want;
  } rows[] = {
      {"a.b", true},
      {"ab--cd.e", true},
      {"xn--bcher-kva.example", true},
      {"1.2.3.4", true},
      {"a-b.c-d.e", true},
      {"", false},
      {"a", false},
      {".", false},
      {"a.", false},
      {".a.b", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a.b-", false},
      {"a.-", false},
      {"A.b", false},
      {"a_b.c", false},
      {"a.b\n", false},  // "$" of the pattern is the end of the text, not of a line
      {"a b.c", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MatchesHostPattern(row.text), row.want) << row.text;
  }
}

TEST(SitesNormalize, Table) {
  const std::string label249(249, 'a');
  const Case rows[] = {
      // URL parts around the host.
      {"  HTTPS://User:Pw@WWW.Example.COM:8080/Path?q=1#frag \t", "example.com"},
      {"example.com/@evil.com", "example.com"},  // the path is cut before "@" is looked at
      {"a@b@example.com", "example.com"},
      {"example.com?x=/y", "example.com"},
      {"example.com#top", "example.com"},
      {"example.com:", "example.com"},
      {"example.com:8080", "example.com"},
      {"https://пользователь@example.com/путь", "example.com"},  // non-ASCII cut away
      // Wildcards, "www." and trailing dots.
      {"*.example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"*.www.example.com", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"example.com.", "example.com"},
      {"example.com..", ""},
      {"*.*.example.com", ""},
      // Labels.
      {"example", ""},
      {"-a.com", ""},
      {"a-.com", ""},
      {"a_b.com", ""},
      {"a--b.com", "a--b.com"},
      {"exämple.com", ""},
      {"\xC3\x89xample.com", ""},  // É has a lower case, but not an ASCII one
      {"example。com", ""},
      {"", ""},
      {"   ", ""},
      {"*.", ""},
      {"https://", ""},
      // Unicode white space and the two non-ASCII letters whose lower case is ASCII.
      {"\u00A0example.com\u3000", "example.com"},
      {"\u2028\u0085 example.com\u202F\u205F\u1680\u2009", "example.com"},
      {"\u200Bexample.com", ""},  // zero-width space is not white space
      {"\u0130NSTAGRAM.com", "instagram.com"},
      {"\u212Aick.com", "kick.com"},
      // Length limit, checked on the lower-cased text after the prefixes are gone.
      {label249 + ".com", label249 + ".com"},
      {label249 + "a.com", ""},
      {"www." + label249 + ".com", label249 + ".com"},
      {"\u0130" + label249.substr(1) + ".com", "i" + label249.substr(1) + ".com"},  // 254 raw bytes
      // Never-block names, their parents and their sub-domains.
      {"google.com", ""},
      {"https://www.Google.com/search", ""},
      {"accounts.google.com", ""},
      {"googleusercontent.com", ""},
      {"script.googleusercontent.com", ""},
      {"keldrin.app", ""},
      {"localhost", ""},
      {"mail.accounts.google.com", "mail.accounts.google.com"},
      {"drive.google.com", "drive.google.com"},
      {"gist.github.com", "gist.github.com"},
      {"ogle.com", "ogle.com"},  // a text suffix of google.com, not a parent
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Normalize(row.input), row.want) << row.input;
  }
}

TEST(SitesCheck, SaysWhyAnEntryIsRefused) {
  const struct {
    std::string input;
    Refusal refusal;
    std::string_view neverBlock;
  } rows[] = {
      {"news.example", Refusal::kNone, ""},
      {"not a site", Refusal::kNotASite, ""},
      // Addresses: the hosts file cannot block them, and the browsers' lists would block the page.
      {"10.0.0.1", Refusal::kIpAddress, ""},
      {"http://192.168.0.1:8080/admin", Refusal::kIpAddress, ""},
      {"127.1", Refusal::kIpAddress, ""},  // a browser reads it as 127.0.0.1
      {"0x7f.1", Refusal::kIpAddress, ""},
      {"::1", Refusal::kIpAddress, ""},
      {"http://[::1]:47123/", Refusal::kIpAddress, ""},
      {"fe80::1%eth0", Refusal::kIpAddress, ""},
      {"1.2.3.example", Refusal::kNone, ""},  // numbers are fine before the last label
      // The machine itself, and the page's own host under any port.
      {"localhost.localdomain", Refusal::kLocalName, ""},
      {"app.localhost", Refusal::kLocalName, ""},
      {"http://127.0.0.1:47123/", Refusal::kOwnAddress, ""},
      {"localhost:47123", Refusal::kOwnAddress, ""},
      // Never-block names and their parents name the entry that keeps them.
      {"www.google.com", Refusal::kNeverBlock, "google.com"},
      {"googleusercontent.com", Refusal::kNeverBlock, "script.googleusercontent.com"},
      {"github.com", Refusal::kNeverBlock, "github.com"},
  };
  for (const auto& row : rows) {
    Checked c = Check(row.input);
    EXPECT_EQ(c.refusal, row.refusal) << row.input;
    EXPECT_EQ(c.site.empty(), row.refusal != Refusal::kNone) << row.input;
    EXPECT_EQ(c.neverBlock, row.neverBlock) << row.input;
    EXPECT_EQ(c.why.empty(), row.neverBlock.empty()) << row.input;
  }
}

TEST(SitesBuiltIn, NamesTheCategoryAndTheSite) {
  EXPECT_EQ(BuiltInFor("m.youtube.com").category, "social");
  EXPECT_EQ(BuiltInFor("m.youtube.com").site, "youtube.com");
  EXPECT_EQ(BuiltInFor("netflix.com").category, "video");
  // A translation proxy's page of another site, under the proxy's one entry.
  EXPECT_EQ(BuiltInFor("www-example-com.translate.goog").category, "around");
  EXPECT_EQ(BuiltInFor("www-example-com.translate.goog").site, "translate.goog");
  EXPECT_TRUE(BuiltInFor("notyoutube.com").site.empty());
  EXPECT_TRUE(BuiltInFor("news.example").category.empty());
}

TEST(SitesMerge, NormalisesDeduplicatesAndSorts) {
  const std::vector<std::string> first = {"YouTube.com", "bad", "https://www.youtube.com/watch",
                                          "a0.com"};
  const std::vector<std::string> second = {"", "*.youtube.com", "a.com.", "google.com", "a-b.com"};
  const std::vector<std::string> empty;
  // '-' < '.' < '0' in byte order.
  EXPECT_EQ(Merge({first, empty, second}), (SiteList{"a-b.com", "a.com", "a0.com", "youtube.com"}));
  EXPECT_EQ(Merge({second, first}), Merge({first, second}));
  EXPECT_TRUE(Merge({}).empty());
  EXPECT_TRUE(Merge({empty}).empty());
}

TEST(SitesTables, DefaultIsCanonicalAndComplete) {
  SiteList all = Default();
  EXPECT_EQ(all.size(), 190u);  // every built-in name survives: none is refused or repeated
  EXPECT_TRUE(std::ranges::is_sorted(all));
  for (const auto& site : all) EXPECT_EQ(Normalize(site), site) << site;

  const std::vector<std::string> prefixes(kLabelPrefixes.begin(), kLabelPrefixes.end());
  EXPECT_EQ(prefixes,
            (std::vector<std::string>{"", "www.", "m.", "mobile.", "web.", "api.", "app.", "music.",
                                      "studio.", "i.", "s.", "static.", "video.", "accounts."}));

  EXPECT_EQ(kNeverBlock[0], "localhost");
  for (size_t i = 1; i < kNeverBlock.size(); ++i) {
    std::string keep(kNeverBlock[i]);
    EXPECT_TRUE(MatchesHostPattern(keep)) << keep;
    EXPECT_EQ(Normalize(keep), "") << keep;
  }

  size_t underDefault = 0;
  for (std::string_view host : kExtraServiceHosts) {
    EXPECT_TRUE(MatchesHostPattern(host)) << host;
    if (IsBlocked(host, all)) ++underDefault;
  }
  // Most extra hosts belong to default sites; a few sit on domains of their own.
  EXPECT_GT(underDefault, 0u);
  EXPECT_LT(underDefault, kExtraServiceHosts.size());
  std::set<std::string_view> distinct(kExtraServiceHosts.begin(), kExtraServiceHosts.end());
  EXPECT_EQ(distinct.size(), kExtraServiceHosts.size());
}

TEST(SitesIsBlocked, Table) {
  const SiteList sites = {"example.com", "sub.other.org", "x.com"};
  const struct {
    std::string host;
    bool want;
  } rows[] = {
      {"example.com", true},
      {"a.b.example.com", true},
      {"EXAMPLE.COM.", true},
      {"  www.Example.com\t", true},
      {"\u00A0example.com\u3000", true},
      {"deep.sub.other.org", true},
      {"x.com", true},
      {"max.com", false},  // ends with "x.com" but is not under it
      {"badexample.com", false},
      {"other.org", false},  // a parent of a site is not blocked
      {"example.com..", false},
      {"example.co", false},
      {"com", false},
      {"", false},
      {"  ", false},
      {".", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsBlocked(row.host, sites), row.want) << row.host;
  }
  EXPECT_FALSE(IsBlocked("example.com", {}));
}

// The look-up searches the sorted list; it must give the same answer as walking every site.
TEST(SitesIsBlocked, AgreesWithWalkingTheList) {
  const SiteList sites = Merge({std::vector<std::string>{"a.com", "b.a.com", "a-b.com", "a.co",
                                                         "zz.a.com", "c.d.e.f", "e.f.g", "0.1"}});
  auto walk = [&](std::string_view host) {
    for (const auto& site : sites) {
      if (host == site || (host.size() > site.size() && host.ends_with(site) &&
                           host[host.size() - site.size() - 1] == '.')) {
        return true;
      }
    }
    return false;
  };
  const std::vector<std::string> labels = {"a", "b", "com", "co", "a-b", "zz", "d",
                                           "e", "f", "g",   "0",  "1",   "c"};
  // Every host of up to four of these labels.
  std::vector<std::string> hosts = {""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const auto& h : hosts) {
      for (const auto& l : labels) next.push_back(h.empty() ? l : l + "." + h);
    }
    for (const auto& h : next) {
      EXPECT_EQ(IsBlocked(h, sites), walk(h)) << h;
    }
    hosts = std::move(next);
  }
}

TEST(SitesHostsNames, ExpandsPrefixesAndExtraHosts) {
  EXPECT_TRUE(HostsNames({}).empty());

  const SiteList one = {"example.com"};
  std::vector<std::string> want;
  for (std::string_view prefix : kLabelPrefixes)
    want.push_back(std::string(prefix) + "example.com");
  std::ranges::sort(want);
  EXPECT_EQ(HostsNames(one), want);

  // "i.ytimg.com" is both a prefixed name and an extra host: it appears once. Sites that are
  // themselves prefixed names of others collapse too.
  const SiteList overlapping = {"a.com", "m.a.com", "www.a.com", "ytimg.com"};
  std::vector<std::string> names = HostsNames(overlapping);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  EXPECT_EQ(std::ranges::count(names, "i.ytimg.com"), 1);
  EXPECT_EQ(std::ranges::count(names, "www.a.com"), 1);
  EXPECT_EQ(std::ranges::count(names, "www.www.a.com"), 1);
  EXPECT_EQ(names.size(), 4 * kLabelPrefixes.size() - 2);  // m.a.com and www.a.com repeat

  // An extra host on a domain outside the defaults comes in once its domain is listed.
  EXPECT_EQ(std::ranges::count(HostsNames({"kavin.rocks"}), "libreddit.kavin.rocks"), 1);
}

TEST(SitesHostsNames, DefaultListHoldsEverySiteAndExactlyTheBlockedExtras) {
  const SiteList all = Default();
  const std::vector<std::string> names = HostsNames(all);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());

  std::set<std::string> expected;
  for (const auto& site : all) {
    for (std::string_view prefix : kLabelPrefixes) expected.insert(std::string(prefix) + site);
  }
  for (std::string_view host : kExtraServiceHosts) {
    bool present = std::ranges::binary_search(names, std::string(host));
    EXPECT_EQ(present, IsBlocked(host, all)) << host;
    if (present) expected.insert(std::string(host));
  }
  EXPECT_EQ(names, std::vector<std::string>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace keldrin::sites
