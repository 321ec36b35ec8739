#include <benchmark/benchmark.h>

#include "state/unlock.h"

namespace keldrin::unlock {
namespace {

// One password check: the full 120000-iteration hash, paid outside the App's lock.
void BM_Verify(benchmark::State& bm) {
  Result<Secret> secret = NewSecret("correct horse");
  if (!secret) {
    bm.SkipWithError(secret.error().message().c_str());
    return;
  }
  for (auto _ : bm) benchmark::DoNotOptimize(Verify(*secret, "correct horse"));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keldrin::unlock
