// Generated site names for the benchmarks, the same on every run.
#pragma once

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace keldrin::bench {

// Distinct, plausible domain names: two or three syllable-built words, sometimes a hyphen or a
// digit, under a common top-level domain, sometimes one sub-domain deep.
inline std::vector<std::string> GeneratedSites(size_t count) {
  static const char* const kSyllables[] = {
      "ka", "lo", "mi",  "net",  "tube", "vid",  "chat", "play", "star", "hub", "cam", "fun",
      "zo", "ra", "tor", "flix", "gram", "book", "line", "web",  "max",  "pix", "sun", "go"};
  static const char* const kTlds[] = {"com", "net", "org", "tv",  "io",  "co.uk",
                                      "de",  "ru",  "to",  "xxx", "app", "me"};
  std::mt19937 rng(20240601);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(count);
  while (out.size() < count) {
    std::string name;
    size_t syllables = 2 + pick(3);
    for (size_t i = 0; i < syllables; ++i) name += kSyllables[pick(std::size(kSyllables))];
    if (pick(5) == 0) name += "-" + std::string(kSyllables[pick(std::size(kSyllables))]);
    if (pick(4) == 0) name += std::to_string(pick(100));
    name += ".";
    name += kTlds[pick(std::size(kTlds))];
    if (pick(6) == 0) name = std::string(kSyllables[pick(std::size(kSyllables))]) + "." + name;
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace keldrin::bench
