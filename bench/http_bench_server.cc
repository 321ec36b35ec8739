// The page server with the real handler and an App over the fake system, for load tests with
// an HTTP load generator (bench/http_bench.sh). Besides the API it answers "/floor" with a fixed
// JSON reply of the same size as the "/api/status" reply, which shows what the server costs
// without the App.
//
// Usage: keldrin_http_bench_server PORT REMOTE_SITES TOKEN
// Prints "ready" once listening; serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "bench/generated_sites.h"
#include "server/handler.h"
#include "server/http_server.h"
#include "sites/sites.h"
#include "tests/fakes/fake_system.h"

namespace keldrin {
namespace {

class NoBackend : public app::Backend {
 public:
  Result<std::vector<std::string>> ExtraSites(std::stop_token) override { return Fail("offline"); }
  Result<int64_t> TrustedTime(std::stop_token) override { return Fail("offline"); }
};

int run(uint16_t port, size_t remote, const std::string& token) {
  // Wait for the stop signals in this thread only: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("keldrin-http-bench-" + std::to_string(port));
  std::filesystem::remove_all(dir);
  state::State s = state::New(app::NowMs());
  if (remote > 0) {
    s.RemoteSites = std::make_shared<const std::vector<std::string>>(
        sites::Merge({bench::GeneratedSites(remote)}));
    s.RemoteFetchedAt = app::NowMs();
  }
  s.CustomSites = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"example.com", "example.org"});
  if (Error err = state::Save(dir / "state.json", s)) {
    std::fprintf(stderr, "save: %s\n", err.message().c_str());
    return 1;
  }
  os::FakeSystem sys;
  NoBackend backend;
  app::App app(sys, backend, dir / "state.json");
  if (Error err = app.Open()) {
    std::fprintf(stderr, "open: %s\n", err.message().c_str());
    return 1;
  }
  app.Tick();

  server::Server::Handler real = server::NewHandler(app, token, port);
  server::Request probe;
  probe.method = "GET";
  probe.target = "/api/status";
  probe.host = "127.0.0.1:" + std::to_string(port);
  probe.headers = {{"X-Keldrin-Token", token}};
  size_t size = real(probe).body.size();
  std::string head = R"({"ok":true,"pad":")";
  std::string tail = "\"}";
  server::Response floor =
      server::writeJSON(200, head + std::string(size - 1 - head.size() - tail.size(), 'x') + tail);

  auto served = server::Server::Start("127.0.0.1", port, [&real, &floor](const server::Request& r) {
    return r.target == "/floor" ? floor : real(r);
  });
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  std::printf("ready: status reply %zu bytes, floor reply %zu bytes, %zu sites blocked\n", size,
              floor.body.size(), app.Status().BlockedCount);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*served)->Shutdown();
  served->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace keldrin

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT REMOTE_SITES TOKEN\n", argv[0]);
    return 2;
  }
  return keldrin::run(static_cast<uint16_t>(std::stoul(argv[1])), std::stoul(argv[2]), argv[3]);
}
