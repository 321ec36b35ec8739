#include "sites/safe_search_targets.h"

#include <array>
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
      {withWWW(kGoogleDomains), "forcesafesearch.google.com", "216.239.38.120"},
      {withWWW(kBing), "strict.bing.com", "204.79.197.220"},
      // No fixed address: when its safe host cannot be resolved the engine is left alone.
      {withWWW(kDuckDuckGo), "safe.duckduckgo.com", ""},
  };
}

}  // namespace

// Built once: the pass asks for the targets every 10 seconds and they never change.
const std::vector<SafeSearchTarget>& SafeSearchTargets() {
  static const std::vector<SafeSearchTarget> targets = build();
  return targets;
}

}  // namespace keldrin::sites
