// One enforcement pass through FakeSystem: the steady pass that runs every 10 seconds, the cold
// first pass, and as the floor, copying and comparing a hosts text of the same size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/generated_sites.h"
#include "engine/engine.h"
#include "engine/policies.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

using os::FakeSystem;
using os::System;
using os::Value;

constexpr std::string_view kUserHosts =
    "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
    "#\r\n"
    "# This is a sample HOSTS file used by Microsoft TCP/IP for Windows.\r\n"
    "127.0.0.1       localhost\r\n"
    "::1             localhost\r\n"
    "192.168.1.10    nas.home.arpa nas\r\n";

state::State stateWith(int64_t remoteSites) {
  state::State st = state::New(1700000000000);
  if (remoteSites > 0) {
    st.RemoteSites = std::make_shared<const std::vector<std::string>>(
        sites::Merge({bench::GeneratedSites(static_cast<size_t>(remoteSites))}));
  }
  // Addresses of the engines' own, as a steady pass finds them cached.
  st.SafeIPs = {{"forcesafesearch.google.com", "216.239.38.120"},
                {"strict.bing.com", "204.79.197.220"},
                {"safe.duckduckgo.com", "52.142.124.215"}};
  return st;
}

void BM_SteadyPass(benchmark::State& state) {
  FakeSystem sys;
  sys.SetHosts(std::string(kUserHosts));
  state::State st = stateWith(state.range(0));
  Engine engine;
  engine.Apply(sys, st);  // the cold pass puts everything in place
  engine.Apply(sys, st);  // and the first steady one settles the text
  for (auto _ : state) {
    Report r = engine.Apply(sys, st);
    if (r.HostsChanged || r.PoliciesSet > 0 || r.ListsWritten) state.SkipWithError("not steady");
  }
  state.counters["hostsMB"] = static_cast<double>(sys.Hosts()->size()) / 1e6;
}
BENCHMARK(BM_SteadyPass)->Arg(0)->Arg(1000)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_ColdPass(benchmark::State& state) {
  const state::State initial = stateWith(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto sys = std::make_unique<FakeSystem>();
    sys->SetHosts(std::string(kUserHosts));
    state::State st = initial;
    auto engine = std::make_unique<Engine>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->Apply(*sys, st));
    state.PauseTiming();
    sys.reset();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdPass)->Arg(0)->Arg(1000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// The floor of a steady pass: one copy of the hosts text (the read) and one comparison.
void BM_CopyAndCompareFloor(benchmark::State& state) {
  FakeSystem sys;
  sys.SetHosts(std::string(kUserHosts));
  state::State st = stateWith(state.range(0));
  (void)Engine().Apply(sys, st);
  const std::string text = *sys.Hosts();
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
    bool same = copy == text;
    benchmark::DoNotOptimize(same);
  }
  state.counters["hostsMB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CopyAndCompareFloor)->Arg(0)->Arg(1000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// The same floor plus the 43 registry reads that every steady pass makes by design (36 policy
// values and the first item of the seven lists), through the same fake.
void BM_CopyCompareAndReadsFloor(benchmark::State& state) {
  FakeSystem sys;
  sys.SetHosts(std::string(kUserHosts));
  state::State st = stateWith(state.range(0));
  (void)Engine().Apply(sys, st);
  const std::string text = *sys.Hosts();
  std::vector<std::pair<std::string, std::string>> reads;
  for (const Value& v : Values()) reads.emplace_back(v.Path, v.Name);
  for (const List& l : Lists({}, {})) reads.emplace_back(l.Path, "1");
  for (auto _ : state) {
    std::string copy = *sys.ReadHosts();
    bool same = copy == text;
    benchmark::DoNotOptimize(same);
    for (const auto& [path, name] : reads) benchmark::DoNotOptimize(sys.GetValue(path, name));
  }
}
BENCHMARK(BM_CopyCompareAndReadsFloor)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(40000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace keldrin::engine
