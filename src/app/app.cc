#include "app/app.h"

#include <chrono>
#include <utility>

#include "engine/apps.h"
#include "sites/sites.h"

namespace keldrin::app {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

App::App(os::System& sys, Backend& backend, std::filesystem::path statePath, Clock clock, Log log)
    : sys_(sys),
      backend_(backend),
      statePath_(std::move(statePath)),
      clock_(clock ? std::move(clock) : Clock(NowMs)),
      log_(log ? std::move(log) : Log([](std::string_view) {})) {}

Error App::Open() {
  Result<std::optional<state::State>> loaded = state::Load(statePath_);
  std::optional<state::State> record;
  if (!loaded) {
    log_("state unreadable, starting fresh: " + loaded.error().message());
  } else {
    record = std::move(*loaded);
  }
  if (!record) record = state::New(clock_());
  MutexLock lock(mu_);
  st_ = std::move(*record);
  // Written at once, also when just loaded: a corrupt file is replaced now, and a loaded one
  // takes the canonical form.
  return save();
}

Error App::save() { return state::Save(statePath_, st_); }

Error App::with(const Change& change) {
  MutexLock lock(mu_);
  Error err = change(st_, now());
  Error saved = save();
  return err ? err : saved;
}

state::State App::Snapshot() {
  MutexLock lock(mu_);
  return st_;
}

void App::logReport(const engine::Report& r) {
  for (const std::string& line : r.Errors) log_(line);
  if (r.Updated()) log_("blocking updated");
}

engine::Report App::Tick() {
  engine::Report report;
  bool refresh = false;
  {
    MutexLock lock(mu_);
    int64_t t = now();
    report = engine_.Apply(sys_, st_);
    save();  // a failed save is retried with the next pass
    // Written as "then < now - span": the times come from a file that may have been edited,
    // and "now - then" could overflow.
    refresh = st_.RemoteFetchedAt < t - kRefreshAfterSuccessMs &&
              lastSitesTry_ < t - kRetryAfterFailureMs;
  }
  logReport(report);
  // Its sites take effect with the next pass; a failure waits for the retry schedule.
  if (refresh) RefreshSites();
  return report;
}

std::vector<std::string> App::EnforceApps() {
  state::State copy;
  {
    MutexLock lock(mu_);
    now();
    copy = st_;
  }
  std::vector<std::string> closed = engine::EnforceApps(sys_, copy);
  for (const std::string& name : closed) log_("closed " + name);
  return closed;
}

Error App::RefreshSites() {
  {
    MutexLock lock(mu_);
    lastSitesTry_ = now();
  }
  Result<std::vector<std::string>> fetched = backend_.ExtraSites();
  if (!fetched) return fetched.error();
  auto merged = std::make_shared<const std::vector<std::string>>(sites::Merge({*fetched}));
  return with([&](state::State& s, int64_t t) {
    s.RemoteSites = std::move(merged);
    s.RemoteFetchedAt = t;
    // The safe-search addresses are looked up afresh with the next pass.
    s.SafeIPs.clear();
    return Error();
  });
}

}  // namespace keldrin::app
