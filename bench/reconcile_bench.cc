// The hosts-file work of one enforcement pass with a remote list of 40,000 sites: find and drop
// overriding user lines, recognise the section, put it in place when it is missing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/generated_sites.h"
#include "hosts/hosts_section.h"
#include "sites/sites.h"

namespace keldrin {
namespace {

struct Fixture {
  sites::SiteList sites;
  std::string section;
  std::string userLines;  // 10,000 lines of a busy hosts file, none overriding
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    std::vector<std::string> defaults = sites::Default();
    x.sites = sites::Merge({defaults, bench::GeneratedSites(40000)});
    std::vector<hosts::Mapping> mappings(56, {"216.239.38.120", "www.google.com"});
    x.section = hosts::Section(sites::HostsNames(x.sites), mappings);
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          x.userLines += "# comment line " + n + "\r\n";
          break;
        case 1:
          x.userLines +=
              "10.0." + std::to_string(i % 250) + ".1 nas-" + n + ".lan nas-" + n + "\r\n";
          break;
        case 2:
          x.userLines += "192.168.1." + std::to_string(i % 250) + "\tprinter-" + n +
                         ".home.arpa  # office\r\n";
          break;
        default:
          x.userLines += "127.0.0.1 dev-" + n + ".localhost\r\n";
          break;
      }
    }
    return x;
  }();
  return f;
}

// The reconcile of one pass; returns whether the file would be written.
bool reconcile(const std::string& read, const sites::SiteList& list, const std::string& section) {
  std::string text = read;
  std::vector<std::string> overrides =
      hosts::Overrides(text, [&](std::string_view host) { return sites::IsBlocked(host, list); });
  if (!overrides.empty()) text = hosts::RemoveLines(text, overrides);
  if (!hosts::HasSection(text, section)) text = hosts::Apply(text, section);
  return text != read;
}

// Steady state: the section is in place and no user line undoes it.
void BM_ReconcileSteady(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string text = f.userLines + "\r\n" + f.section;
  for (auto _ : state) benchmark::DoNotOptimize(reconcile(text, f.sites, f.section));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReconcileSteady)->Unit(benchmark::kMillisecond);

// Repair: ten overriding lines among the user's and a damaged section.
void BM_ReconcileRepair(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string text = f.userLines;
  for (int i = 0; i < 10; ++i)
    text += "1.2.3.4 www." + f.sites[static_cast<size_t>(i) * 1000] + "\r\n";
  text += "\r\n" + f.section.substr(0, f.section.size() / 2);
  bool written = false;
  for (auto _ : state) {
    written = reconcile(text, f.sites, f.section);
    benchmark::DoNotOptimize(written);
  }
  if (!written) state.SkipWithError("the repair wrote nothing");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReconcileRepair)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin
