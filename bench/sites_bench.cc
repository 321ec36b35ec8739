// Site rules at the size of a large remote list: 40,000 sites.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/generated_sites.h"
#include "sites/sites.h"

namespace keldrin::sites {
namespace {

// The number of list entries in each benchmark here; BM_IsBlocked generates twice as many names,
// so that half of them can stay off its list.
constexpr size_t kSites = 40000;

// The same names as users and remote lists write them: URLs, wildcards, ports, upper case,
// white space around them.
std::vector<std::string> rawForms(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  out.reserve(sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    const std::string& s = sites[i];
    // The index picks the form, so the mix is the same on every run and each form gets about a
    // sixth of the entries: 6,667 for cases 0 to 3 and 6,666 for the other two.
    switch (i % 6) {
      case 0:
        out.push_back(s);
        break;
      case 1:
        out.push_back("https://www." + s + "/watch?v=abc#t=10");
        break;
      case 2:
        out.push_back("*." + s);
        break;
      case 3:
        out.push_back("  " + s + ":443 ");
        break;
      case 4: {
        std::string upper = "HTTP://" + s + "./";
        // Subtracting 32 maps ASCII a-z to A-Z; digits, dots and hyphens pass through unchanged.
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        out.push_back(std::move(upper));
        break;
      }
      default:
        out.push_back("user@" + s);
        break;
    }
  }
  return out;
}

void BM_Normalize(benchmark::State& state) {
  // Built before the timed loop, so generating and dressing up the names is not measured.
  const auto raw = rawForms(bench::GeneratedSites(kSites));
  for (auto _ : state) {
    for (const auto& entry : raw) benchmark::DoNotOptimize(Normalize(entry));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  // Each generated name is distinct and appears in one form only, so this input holds no two
  // spellings of the same name.
  const auto raw = rawForms(bench::GeneratedSites(kSites));
  for (auto _ : state) benchmark::DoNotOptimize(Merge({raw}));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

void BM_HostsNames(benchmark::State& state) {
  const SiteList sites = Merge({bench::GeneratedSites(kSites)});
  // Declared outside the loop so that the counter can report the last pass's size.
  size_t names = 0;
  for (auto _ : state) {
    auto result = HostsNames(sites);
    names = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["sites"] = static_cast<double>(sites.size());
  state.counters["names"] = static_cast<double>(names);
  // The rate counts sites going in, not host names coming out.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sites.size()));
}
BENCHMARK(BM_HostsNames)->Unit(benchmark::kMillisecond);

// Hosts as the hosts-file check meets them: half under a listed site (a sub-domain or the site
// itself), half not listed.
void BM_IsBlocked(benchmark::State& state) {
  const auto generated = bench::GeneratedSites(2 * kSites);
  // Only the first 40,000 names are listed. A later name can still be a sub-domain of a listed
  // one, as the generator sometimes puts a label in front.
  const SiteList sites =
      Merge({std::vector<std::string>(generated.begin(), generated.begin() + kSites)});
  std::vector<std::string> hosts;
  hosts.reserve(kSites);
  for (size_t i = 0; i < kSites; ++i) {
    // Even i takes a listed name two labels deep; odd i takes one from the second half, so i = 1
    // uses generated[40001].
    hosts.push_back(i % 2 == 0 ? "cdn.static." + generated[i] : "www." + generated[kSites + i]);
  }
  size_t blocked = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows one pass's matches and not a sum over all
    // iterations.
    blocked = 0;
    for (const auto& host : hosts) blocked += IsBlocked(host, sites) ? 1 : 0;
    benchmark::DoNotOptimize(blocked);
  }
  state.counters["blocked"] = static_cast<double>(blocked);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hosts.size()));
}
BENCHMARK(BM_IsBlocked)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin::sites
