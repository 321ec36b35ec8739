// Site names: the canonical form of a blocked site, matching hosts against a site list, and the
// expansion of sites into the host names that the hosts file blocks. Pure functions, safe to
// call from any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::sites {

// Sorted in ascending byte order, no duplicates, every entry in the form Normalize returns.
using SiteList = std::vector<std::string>;

// Why an entry cannot be a site. Blocking an address or a name of the machine itself would
// block the settings page (the browsers' URL block lists take any host), and the hosts file
// cannot block an address anyway.
enum class Refusal {
  kNone,
  kNotASite,    // not a host name of two or more labels
  kIpAddress,   // an IPv4 or IPv6 literal (or a name a browser reads as IPv4, like "127.1")
  kLocalName,   // a name of the machine itself ("localhost.localdomain", "x.localhost")
  kOwnAddress,  // the settings page's own host: "127.0.0.1" or "localhost"
  kNeverBlock,  // a never-block name, or a parent of one
};

// One raw entry, checked: its canonical site name, or why it was refused.
struct Checked {
  std::string site;  // empty when refused
  Refusal refusal = Refusal::kNone;
  std::string_view neverBlock;  // kNeverBlock: the entry that refused it
  std::string_view why;         // kNeverBlock: why that entry stays reachable (a short code)
};
Checked Check(std::string_view raw);

// The canonical site name of one raw entry (a URL, a name with a port, a wildcard, ...), or the
// empty string when the entry is refused.
std::string Normalize(std::string_view raw);

// The built-in category ("social", "video", "games", "adult") whose table blocks the host, and
// the site of that table that does; both empty when no built-in site blocks it.
struct BuiltIn {
  std::string_view category;
  std::string_view site;
};
BuiltIn BuiltInFor(std::string_view host);

// Normalises every entry of the lists, drops refused ones and duplicates, sorts the rest.
SiteList Merge(std::initializer_list<std::span<const std::string>> lists);

// The built-in site list, computed afresh on every call.
SiteList Default();

// True when the host is one of the sites or a sub-domain of one. `sites` must be a SiteList
// (sorted): the look-up is a few binary searches, not a scan.
bool IsBlocked(std::string_view host, const SiteList& sites);

// The site of the list that blocks the host (the host itself or a parent domain of it), or
// empty when none does. `sites` must be a SiteList.
std::string_view Blocker(std::string_view host, const SiteList& sites);

// The host names to block for the sites: each site under every label prefix, plus the extra
// service hosts that fall under the list. Ascending byte order, no duplicates.
std::vector<std::string> HostsNames(const SiteList& sites);

// True when the text matches the host-name pattern: two or more dot-separated labels of a-z,
// 0-9 and inner hyphens.
bool MatchesHostPattern(std::string_view text);

}  // namespace keldrin::sites
