// What the wait's extra request costs: one trusted reading of the time (a HEAD over TLS with the
// chain verified, the whole handshake every time, as the client keeps no connection) against a
// local HTTPS server. The App asks at most once every 30 minutes while a wait runs, and never
// otherwise. Counters: the client's CPU time and the bytes on the wire per reading.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>

#include "backend/client.h"
#include "tests/backend/tls_server.h"

namespace keldrin::backend {
namespace {

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

void BM_TrustedTime(benchmark::State& state) {
  static const bool trusted = TrustTestCA();
  if (!trusted) {
    state.SkipWithError((std::string("needs root: ") + std::strerror(errno)).c_str());
    return;
  }
  TlsServer server("server.pem", "server-key.pem",
                   "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
  std::unique_ptr<app::Backend> client = New(server.URL());
  double cpu = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    Result<int64_t> got = client->TrustedTime({});
    cpu += cpuSeconds() - before;
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["client_cpu_ms"] = cpu * 1000 / n;
  state.counters["wire_bytes"] = static_cast<double>(server.wireBytes()) / n;
}
BENCHMARK(BM_TrustedTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace keldrin::backend
