#include "sites/sites.h"

#include <algorithm>
#include <functional>

#include "sites/site_tables.h"

namespace keldrin::sites {
namespace {

constexpr size_t kMaxSiteLength = 253;

// Length in bytes of the Unicode white-space character that starts `s`, or 0. The set is the
// one of Unicode's White_Space property as Go's unicode.IsSpace has it, in UTF-8.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char t = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    return 0;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length in bytes of the Unicode white-space character that ends `s`, or 0. Every such
// character is one, two or three bytes long.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Unicode simple lower-casing, reduced to what can matter for a host name: ASCII letters, and
// the only two non-ASCII letters whose lower case is ASCII (U+0130 to "i", KELVIN SIGN U+212A
// to "k"). Every other non-ASCII character is copied unchanged; the host-name pattern refuses
// it anyway unless the URL steps cut it away, so its case never decides anything.
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A browser reads a host whose last label is a number (decimal, or hexadecimal after "0x") as
// an IPv4 address: "127.1" and "0x7f.1" are 127.0.0.1. No top-level domain is a number.
bool looksLikeIpv4(std::string_view s) {
  std::string_view last = s.substr(s.rfind('.') + 1);
  if (isDigits(last)) return true;
  if (!last.starts_with("0x")) return false;
  return std::ranges::all_of(
      last.substr(2), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Canonical {
  std::string_view site;  // a view into the lowered text; empty when refused
  Refusal refusal = Refusal::kNone;
  size_t neverBlock = 0;  // index into kNeverBlock for Refusal::kNeverBlock
};

// The canonical form of `raw` as a view into `lowered` (which receives the lower-cased text), or
// why the entry is refused.
Canonical canonical(std::string_view raw, std::string& lowered) {
  lowered = lowerCase(trimSpace(raw));
  std::string_view s = lowered;
  if (size_t at = s.find("://"); at != s.npos) s.remove_prefix(at + 3);
  if (size_t at = s.find_first_of("/?#"); at != s.npos) s = s.substr(0, at);
  if (size_t at = s.rfind('@'); at != s.npos) s.remove_prefix(at + 1);
  // An IPv6 literal, bracketed as in a URL or bare, before its colons are taken for a port.
  if (s.starts_with('[') || std::ranges::count(s, ':') >= 2) return {{}, Refusal::kIpAddress};
  if (size_t at = s.find(':'); at != s.npos) s = s.substr(0, at);
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.starts_with("*.")) s.remove_prefix(2);
  if (s.starts_with("www.")) s.remove_prefix(4);
  if (s == "localhost" || s == "127.0.0.1") return {{}, Refusal::kOwnAddress};
  if (s.ends_with(".localhost") || s == "localdomain" || s.ends_with(".localdomain")) {
    return {{}, Refusal::kLocalName};
  }
  if (s.size() > kMaxSiteLength || !MatchesHostPattern(s)) return {{}, Refusal::kNotASite};
  if (looksLikeIpv4(s)) return {{}, Refusal::kIpAddress};
  // Blocking a name blocks every name under it, so a parent of a never-block name is refused
  // as well as the name itself.
  for (size_t i = 0; i < kNeverBlock.size(); ++i) {
    std::string_view keep = kNeverBlock[i];
    if (keep == s ||
        (keep.size() > s.size() && keep.ends_with(s) && keep[keep.size() - s.size() - 1] == '.')) {
      return {{}, Refusal::kNeverBlock, i};
    }
  }
  return {s};
}

}  // namespace

bool MatchesHostPattern(std::string_view text) {
  // ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$, one label at a time.
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view label = text.substr(start, end == text.npos ? text.npos : end - start);
    if (label.empty() || !isLabelChar(label.front()) || !isLabelChar(label.back())) return false;
    for (char c : label) {
      if (!isLabelChar(c) && c != '-') return false;
    }
    ++labels;
    if (end == text.npos) break;
    start = end + 1;
  }
  return labels >= 2;
}

Checked Check(std::string_view raw) {
  std::string lowered;
  Canonical c = canonical(raw, lowered);
  Checked out;
  out.refusal = c.refusal;
  if (c.refusal == Refusal::kNeverBlock) {
    out.neverBlock = kNeverBlock[c.neverBlock];
    out.why = kNeverBlockWhy[c.neverBlock];
  }
  out.site = std::string(c.site);
  return out;
}

std::string Normalize(std::string_view raw) {
  std::string lowered;
  std::string_view site = canonical(raw, lowered).site;
  if (site.empty()) return {};
  // Reuse the buffer: the site is a window into it.
  size_t offset = static_cast<size_t>(site.data() - lowered.data());
  size_t length = site.size();
  lowered.erase(0, offset);
  lowered.resize(length);
  return lowered;
}

BuiltIn BuiltInFor(std::string_view host) {
  for (const Category& category : kCategories) {
    for (std::string_view site : category.sites) {
      if (host == site || (host.size() > site.size() && host.ends_with(site) &&
                           host[host.size() - site.size() - 1] == '.')) {
        return {category.name, site};
      }
    }
  }
  return {};
}

SiteList Merge(std::initializer_list<std::span<const std::string>> lists) {
  size_t total = 0;
  for (auto list : lists) total += list.size();
  SiteList out;
  out.reserve(total);
  for (auto list : lists) {
    for (const std::string& raw : list) {
      std::string site = Normalize(raw);
      if (!site.empty()) out.push_back(std::move(site));
    }
  }
  std::ranges::sort(out);
  auto dups = std::ranges::unique(out);
  out.erase(dups.begin(), dups.end());
  return out;
}

SiteList Default() {
  std::vector<std::string> all;
  size_t total = 0;
  for (const Category& category : kCategories) total += category.sites.size();
  all.reserve(total);
  for (const Category& category : kCategories) {
    for (std::string_view site : category.sites) all.emplace_back(site);
  }
  return Merge({all});
}

bool IsBlocked(std::string_view host, const SiteList& sites) {
  // Hosts usually arrive trimmed and in lower case already: look them up without a copy.
  std::string_view h = trimSpace(host);
  std::string lowered;
  if (std::ranges::any_of(h, [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; })) {
    lowered = lowerCase(h);
    h = lowered;
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return false;
  // The host is blocked when it or the part after one of its dots is a site: the same answer as
  // testing "equal to a site or ending in '.' and a site" for every site, in a few searches.
  auto listed = [&](std::string_view name) {
    auto it = std::ranges::lower_bound(sites, name, std::less<>{});
    return it != sites.end() && *it == name;
  };
  if (listed(h)) return true;
  for (size_t dot = h.find('.'); dot != h.npos; dot = h.find('.', dot + 1)) {
    if (listed(h.substr(dot + 1))) return true;
  }
  return false;
}

std::string_view Blocker(std::string_view host, const SiteList& sites) {
  auto find = [&](std::string_view name) -> std::string_view {
    auto it = std::ranges::lower_bound(sites, name, std::less<>{});
    return it != sites.end() && *it == name ? std::string_view(*it) : std::string_view();
  };
  std::string_view found = find(host);
  for (size_t dot = host.find('.'); found.empty() && dot != host.npos;
       dot = host.find('.', dot + 1)) {
    found = find(host.substr(dot + 1));
  }
  return found;
}

std::vector<std::string> HostsNames(const SiteList& sites) {
  std::vector<std::string> out;
  out.reserve(sites.size() * kLabelPrefixes.size() + kExtraServiceHosts.size());
  // One prefix in front of the sorted sites gives a sorted run; so do the extra hosts once
  // sorted. Merging the runs pairwise is several times faster than sorting the whole result.
  std::vector<size_t> bounds{0};
  for (std::string_view prefix : kLabelPrefixes) {
    for (const std::string& site : sites) {
      std::string& name = out.emplace_back();
      name.reserve(prefix.size() + site.size());
      name.append(prefix).append(site);
    }
    bounds.push_back(out.size());
  }
  for (std::string_view host : kExtraServiceHosts) {
    if (IsBlocked(host, sites)) out.emplace_back(host);
  }
  std::sort(out.begin() + static_cast<ptrdiff_t>(bounds.back()), out.end());
  bounds.push_back(out.size());
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    size_t i = 0;
    for (; i + 2 < bounds.size(); i += 2) {
      auto at = [&](size_t k) { return out.begin() + static_cast<ptrdiff_t>(bounds[k]); };
      std::inplace_merge(at(i), at(i + 1), at(i + 2));
      merged.push_back(bounds[i + 2]);
    }
    if (i + 1 < bounds.size()) merged.push_back(bounds[i + 1]);
    bounds = std::move(merged);
  }
  auto dups = std::ranges::unique(out);
  out.erase(dups.begin(), dups.end());
  return out;
}

}  // namespace keldrin::sites
