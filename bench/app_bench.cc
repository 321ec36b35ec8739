// The App's status (which the page polls and every API reply carries) and one cheap action, with
// a remote list of 40,000 sites.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/app.h"
#include "bench/generated_sites.h"
#include "sites/sites.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::app {
namespace {

class NoBackend : public Backend {
 public:
  Result<std::vector<std::string>> ExtraSites(std::stop_token) override { return Fail("offline"); }
  Result<int64_t> TrustedTime(std::stop_token) override { return Fail("offline"); }
};

struct World {
  explicit World(size_t remote) {
    dir = std::filesystem::temp_directory_path() / "keldrin-app-bench";
    std::filesystem::remove_all(dir);
    state::State s = state::New(NowMs());
    s.RemoteSites = std::make_shared<const std::vector<std::string>>(
        sites::Merge({bench::GeneratedSites(remote)}));
    s.RemoteFetchedAt = NowMs();
    if (Error err = state::Save(dir / "state.json", s)) std::abort();
    app = std::make_unique<App>(sys, backend, dir / "state.json");
    if (Error err = app->Open()) std::abort();
    app->Tick();
  }
  ~World() { std::filesystem::remove_all(dir); }

  os::FakeSystem sys;
  NoBackend backend;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
};

void BM_Status(benchmark::State& state) {
  World w(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.app->Status());
}
BENCHMARK(BM_Status)->Arg(0)->Arg(40000)->Unit(benchmark::kMicrosecond);

// A change that needs no pass: the cost is the save (the state file, flushed to disk).
void BM_CancelWait(benchmark::State& state) {
  World w(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.app->CancelWait());
}
BENCHMARK(BM_CancelWait)->Arg(0)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace keldrin::app
