#include <benchmark/benchmark.h>

#include "state/unlock.h"

namespace keldrin::unlock {
namespace {

// One password check: the full 120000-iteration hash, paid while the App's lock is held.
void BM_Verify(benchmark::State& bm) {
  state::State s = state::New(1700000000000);
  if (Error err = SetPassword(s, "", "correct horse")) {
    bm.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : bm) benchmark::DoNotOptimize(Verify(s, "correct horse"));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin::unlock
