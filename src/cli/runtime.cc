#include "cli/runtime.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "backend/client.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "cli/log.h"
#include "cli/paths.h"
#include "os/change_watch.h"
#include "os/crypto.h"
#include "os/data_dir.h"
#include "os/file.h"
#include "os/service.h"
#include "server/handler.h"
#include "server/http_server.h"
#include "state/state.h"
#include "state/unlock.h"

namespace keldrin::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 10s;
constexpr auto kWatchEvery = 2s;
constexpr auto kListenRetry = 10s;
// How long a change waits for the rest of its burst (a file written in pieces, a browser's
// policies written one after another) before the pass that repairs it.
constexpr auto kSettle = 200ms;

// Opens the settings page's listener, retrying every 10 seconds while the port is taken, and
// serves until the stop signal; then shuts the server down (3 seconds at most).
void listen(StopSignal& stop, const server::Server::Handler& handler) {
  while (!stop.Raised()) {
    Result<std::unique_ptr<server::Server>> srv = server::Server::Start(
        "127.0.0.1", server::kPort, handler, {.log = [](std::string_view line) { logLine(line); }});
    if (!srv) {
      logLine("settings page: " + srv.error().message());
      if (stop.WaitFor(kListenRetry)) return;
      continue;
    }
    while (!stop.WaitFor(1h)) {
    }
    (*srv)->Shutdown();
    return;
  }
}

// The next time a repeating timer fires after it fired (or was due) at `due`: a timer that fell
// due while work ran keeps one pending event, the ones after it are dropped.
std::chrono::steady_clock::time_point nextDue(std::chrono::steady_clock::time_point due,
                                              std::chrono::steady_clock::duration every) {
  auto now = std::chrono::steady_clock::now();
  due += every;
  while (due + every <= now) due += every;
  return due;
}

// Tells the service manager whether the guard holds whenever that changed: while it does, the
// service cannot be stopped by hand. Looked at after every request to the page, so that a
// password just saved guards the service before its reply says so, and after every pass and
// every program watch, so that a change nobody asked for (a wait that finished) counts within
// 2 seconds.
class GuardTeller {
 public:
  void Update(app::App& app) EXCLUDES(mu_) {
    state::State s = app.Snapshot();
    bool guarded = unlock::Guarded(s);
    MutexLock lock(mu_);
    if (told_ == guarded) return;
    told_ = guarded;
    if (Error err = os::SetServiceGuard(guarded)) logLine("service guard: " + err.message());
  }

 private:
  Mutex mu_;
  std::optional<bool> told_ GUARDED_BY(mu_);
};

}  // namespace

Assembly newApp() {
  Assembly a;
  a.sys = os::NewSystem();
  const char* url = std::getenv("KELDRIN_BACKEND_URL");
  a.backend = backend::New(url != nullptr ? url : "");
  a.app = std::make_unique<app::App>(*a.sys, *a.backend, statePath(), app::App::Clock(),
                                     [](std::string_view line) { logLine(line); });
  a.app->KeepEventsIn(eventsPath());
  return a;
}

Result<std::string> NewToken() {
  Result<std::vector<uint8_t>> bytes = os::RandomBytes(24);
  if (!bytes) return bytes.error();
  return HexEncode(*bytes);
}

void runService(StopSignal& stop) {
  // Every start, not only at install: a folder deleted and made again, or one an older version
  // left readable by all users, is closed before the state is written into it.
  if (Error err = os::LockDataDir(os::DataDir())) logLine("data folder: " + err.message());
  // Shared with the page's handler: a request that outlasts the server's shutdown keeps what it
  // uses alive until it returns.
  auto a = std::make_shared<Assembly>(newApp());
  app::App& app = *a->app;
  if (Error err = app.Open()) logLine("open state: " + err.message());

  // Without a token file the page cannot be opened with a valid token, and every API call
  // answers "reopen"; enforcement goes on regardless. (The handler refuses every token when
  // this one is empty.)
  std::string token;
  Result<std::string> fresh = NewToken();
  if (fresh) token = *fresh;
  // Readable by every local user: the token keeps web pages out, not the people at the machine,
  // who still need the password to loosen anything; `open` and `status` read it.
  if (Error err = fresh
                      ? os::WriteFileAtomically(tokenPath(), token, os::FileAccess::kEveryoneReads)
                      : fresh.error()) {
    logLine("token: " + err.message());
  }
  logLine("service started, version " + std::string(app::kVersion));

  // Shared with the handler for the same reason as the App.
  auto guard = std::make_shared<GuardTeller>();
  server::Server::Handler handler =
      [a, guard, page = server::NewHandler(app, token)](const server::Request& req) {
        server::Response res = page(req);
        guard->Update(*a->app);
        return res;
      };
  std::thread listener([&stop, &handler] { listen(stop, handler); });

  // Someone's change to the hosts file or the policies wakes the loop, so that it is undone at
  // once; the timed pass stays as the safety net. (The pass's own writes wake it too: the pass
  // after them finds nothing to do.)
  Result<std::unique_ptr<os::ChangeWatch>> watch = os::WatchChanges([&stop] { stop.Wake(); });
  if (!watch) logLine("watch: " + watch.error().message());
  auto tick = [&] {
    app.Tick();
    if (watch) (*watch)->Refresh();
  };

  tick();
  guard->Update(app);
  auto nextTick = std::chrono::steady_clock::now() + kTickEvery;
  auto nextWatch = std::chrono::steady_clock::now() + kWatchEvery;
  for (;;) {
    StopSignal::Woke woke = stop.WaitOrWoken(std::min(nextTick, nextWatch));
    if (woke == StopSignal::Woke::kStop) break;
    auto now = std::chrono::steady_clock::now();
    if (woke == StopSignal::Woke::kWake) {
      if (stop.WaitFor(kSettle)) break;
      (void)stop.WaitOrWoken(now);  // the rest of the burst: taken, one pass repairs it all
      tick();
    } else if (now >= nextTick) {
      tick();
      nextTick = nextDue(nextTick, kTickEvery);
    } else if (now >= nextWatch) {
      app.EnforceApps();
      nextWatch = nextDue(nextWatch, kWatchEvery);
    }
    guard->Update(app);
  }
  listener.join();
  // Gives up a download in progress (unless a request still holds the App).
  handler = nullptr;
  a.reset();
  logLine("service stopped (blocking stays in place)");
}

}  // namespace keldrin::cli
