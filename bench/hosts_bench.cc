#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/hosts_section.h"

namespace keldrin::hosts {
namespace {

// The host names of `sites` generated sites under the 14 label prefixes, sorted as the caller
// hands them over. 40,000 sites give the largest section we expect (560,000 names); 286 sites
// give about the size of the built-in lists (4,004 names).
std::vector<std::string> hostNames(int sites) {
  static constexpr std::string_view kPrefixes[] = {"",     "www.",    "m.",     "mobile.",  "web.",
                                                   "api.", "app.",    "music.", "studio.",  "i.",
                                                   "s.",   "static.", "video.", "accounts."};
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(sites) * std::size(kPrefixes));
  for (int i = 0; i < sites; ++i) {
    std::string site = "site-number-" + std::to_string(i) + ".example.com";
    for (std::string_view prefix : kPrefixes) names.push_back(std::string(prefix) + site);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<Mapping> kMappings = {{"216.239.38.120", "www.google.com"},
                                        {"204.79.197.220", "www.bing.com"},
                                        {"52.149.246.39", "duckduckgo.com"}};

void BM_Section(benchmark::State& state) {
  std::vector<std::string> names = hostNames(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string section = Section(names, kMappings);
    bytes = section.size();
    benchmark::DoNotOptimize(section.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Section)->Arg(286)->Arg(40000)->Unit(benchmark::kMillisecond);

// A hosts file of 10,000 user lines followed by the section: the steady state of every pass.
void BM_HasSection(benchmark::State& state) {
  std::string section = Section(hostNames(static_cast<int>(state.range(0))), kMappings);
  std::string text;
  for (int i = 0; i < 10000; ++i)
    text += "10.0.0." + std::to_string(i % 250) + " nas-" + std::to_string(i) + ".lan\r\n";
  text += "\r\n" + section;
  for (auto _ : state) benchmark::DoNotOptimize(HasSection(text, section));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HasSection)->Arg(286)->Arg(40000)->Unit(benchmark::kMillisecond);

// A section without a begin marker, nearly matching at every line of the text: a naive search
// compares almost the whole pattern at each of them and goes quadratic.
void BM_HasSectionPathological(benchmark::State& state) {
  std::string line = "0.0.0.0 a\r\n";
  std::string section;
  for (int64_t i = 0; i < state.range(0); ++i) section += line;
  section += "x";
  std::string text = std::string(kBeginMarker) + "\r\n";
  for (int64_t i = 0; i < 2 * state.range(0); ++i) text += line;
  for (auto _ : state) benchmark::DoNotOptimize(HasSection(text, section));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HasSectionPathological)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin::hosts
