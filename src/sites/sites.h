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

// The canonical site name of one raw entry (a URL, a name with a port, a wildcard, ...), or the
// empty string when the entry is refused.
std::string Normalize(std::string_view raw);

// Normalises every entry of the lists, drops refused ones and duplicates, sorts the rest.
SiteList Merge(std::initializer_list<std::span<const std::string>> lists);

// The built-in site list, computed afresh on every call.
SiteList Default();

// True when the host is one of the sites or a sub-domain of one. `sites` must be a SiteList
// (sorted): the look-up is a few binary searches, not a scan.
bool IsBlocked(std::string_view host, const SiteList& sites);

// The host names to block for the sites: each site under every label prefix, plus the extra
// service hosts that fall under the list. Ascending byte order, no duplicates.
std::vector<std::string> HostsNames(const SiteList& sites);

// True when the text matches the host-name pattern: two or more dot-separated labels of a-z,
// 0-9 and inner hyphens.
bool MatchesHostPattern(std::string_view text);

}  // namespace keldrin::sites
