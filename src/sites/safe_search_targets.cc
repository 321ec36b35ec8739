#include "sites/safe_search_targets.h"

#include <array>
#include <charconv>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::sites {
namespace {

// The main Google domain first, then the country-code domains most browsers land on.
constexpr std::array<std::string_view, 26> kGoogleDomains = {
    "google.com",    "google.co.uk",  "google.de", "google.fr", "google.ca",
    "google.com.au", "google.co.in",  "google.es", "google.it", "google.nl",
    "google.com.br", "google.com.mx", "google.pl", "google.ru", "google.co.jp",
    "google.com.tr", "google.be",     "google.ch", "google.at", "google.se",
    "google.dk",     "google.no",     "google.fi", "google.pt", "google.ie",
    "google.co.nz",
};

constexpr Network net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return {(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d, bits};
}

// The networks of Google's own services: the blocks of the list Google publishes of its
// addresses (www.gstatic.com/ipranges/goog.json) that serve its web front ends, and none of the
// blocks it rents to Cloud customers (cloud.json), where anyone could run a server. Published
// lists change: these want a look once a year.
constexpr auto kGoogleRanges = std::to_array<Network>({
    net(64, 233, 160, 0, 19),
    net(66, 102, 0, 0, 20),
    net(72, 14, 192, 0, 18),
    net(74, 125, 0, 0, 16),
    net(108, 177, 0, 0, 17),
    net(142, 250, 0, 0, 15),
    net(172, 217, 0, 0, 16),
    net(172, 253, 0, 0, 16),
    net(173, 194, 0, 0, 16),
    net(192, 178, 0, 0, 15),
    net(209, 85, 128, 0, 17),
    net(216, 58, 192, 0, 19),
    net(216, 239, 32, 0, 19),
});

// Bing's own front ends: the block of the address Microsoft documents for strict.bing.com
// (204.79.197.220) and the one www.bing.com answers from. Also to be looked at once a year.
constexpr auto kMicrosoftRanges = std::to_array<Network>({
    net(204, 79, 197, 0, 24),
    net(13, 107, 21, 0, 24),
});

// Networks that are never a public server's (RFC 6890 and the multicast and reserved blocks).
constexpr auto kNotPublic = std::to_array<Network>({
    net(0, 0, 0, 0, 8),
    net(10, 0, 0, 0, 8),
    net(100, 64, 0, 0, 10),
    net(127, 0, 0, 0, 8),
    net(169, 254, 0, 0, 16),
    net(172, 16, 0, 0, 12),
    net(192, 0, 0, 0, 24),
    net(192, 0, 2, 0, 24),
    net(192, 88, 99, 0, 24),
    net(192, 168, 0, 0, 16),
    net(198, 18, 0, 0, 15),
    net(198, 51, 100, 0, 24),
    net(203, 0, 113, 0, 24),
    net(224, 0, 0, 0, 4),
    net(240, 0, 0, 0, 4),
});

bool within(uint32_t address, Network n) {
  const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
  return (address & mask) == (n.base & mask);
}

bool withinAny(uint32_t address, std::span<const Network> networks) {
  for (Network n : networks) {
    if (within(address, n)) return true;
  }
  return false;
}

// Each domain followed by its "www." form.
std::vector<std::string> withWWW(std::span<const std::string_view> domains) {
  std::vector<std::string> hosts;
  hosts.reserve(domains.size() * 2);
  for (std::string_view d : domains) {
    hosts.emplace_back(d);
    hosts.push_back("www." + std::string(d));
  }
  return hosts;
}

std::vector<SafeSearchTarget> build() {
  constexpr std::array<std::string_view, 1> kBing = {"bing.com"};
  constexpr std::array<std::string_view, 1> kDuckDuckGo = {"duckduckgo.com"};
  return {
      {withWWW(kGoogleDomains), "forcesafesearch.google.com", "216.239.38.120", "Google",
       kGoogleRanges},
      {withWWW(kBing), "strict.bing.com", "204.79.197.220", "Microsoft", kMicrosoftRanges},
      // No fixed address: when its safe host cannot be resolved the engine is left alone. Nor
      // published ranges: any public address is taken.
      {withWWW(kDuckDuckGo), "safe.duckduckgo.com", "", "DuckDuckGo", {}},
  };
}

}  // namespace

// Built once: the pass asks for the targets every 10 seconds and they never change.
const std::vector<SafeSearchTarget>& SafeSearchTargets() {
  static const std::vector<SafeSearchTarget> targets = build();
  return targets;
}

bool ParseIPv4(std::string_view text, uint32_t* address) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    // One to three decimal digits without a sign, leading zeros refused (some readers take them
    // for octal).
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return false;
    out = (out << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return false;
  *address = out;
  return true;
}

bool TrustedSafeAddress(const SafeSearchTarget& t, std::string_view address) {
  uint32_t a = 0;
  if (!ParseIPv4(address, &a) || withinAny(a, kNotPublic) || a == 0xFFFFFFFF) return false;
  return t.Ranges.empty() || withinAny(a, t.Ranges);
}

}  // namespace keldrin::sites
