// The application core: owns the live state, serialises every change under one lock, saves after
// every change and pass, runs the enforcement pass, the program watch and the remote list fetch,
// and carries out the user's actions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/engine.h"
#include "engine/report.h"
#include "os/system.h"
#include "state/state.h"

namespace keldrin::app {

inline constexpr std::string_view kVersion = "1.1.1";

// Error codes of the actions (besides those of the password rules).
inline constexpr std::string_view kBadSite = "bad_site";
inline constexpr std::string_view kNotCustom = "not_custom";
inline constexpr std::string_view kNoPassword = "no_password";

// The remote list is fetched again this long after the last success, or after the last attempt.
inline constexpr int64_t kRefreshAfterSuccessMs = 86'400'000;
inline constexpr int64_t kRetryAfterFailureMs = 3'600'000;

// What the settings page renders.
struct Status {
  std::string Version;
  bool Active = false;
  bool ProtectionOn = false;
  bool HasPassword = false;
  bool Waiting = false;
  int64_t WaitMinutes = 0;
  bool WaitDone = false;
  state::SiteListPtr CustomSites;  // the live record's list itself (lists are never changed)
  size_t BlockedCount = 0;
  bool AppsBlocked = false;
};

// The wall clock, in milliseconds since the Unix epoch.
int64_t NowMs();

class App {
 public:
  using Clock = std::function<int64_t()>;
  // Must be safe for use from several threads at once.
  using Log = std::function<void(std::string_view)>;

  // `sys` and `backend` must outlive the App. An empty clock is NowMs; an empty log drops lines.
  App(os::System& sys, Backend& backend, std::filesystem::path statePath, Clock clock = {},
      Log log = {});

  // Loads the record (or starts a fresh one when the file is missing or unreadable) and saves
  // it at once. Must run before every other operation. Returns the save's error.
  Error Open() EXCLUDES(mu_);

  // A copy of the record.
  state::State Snapshot() EXCLUDES(mu_);

  // One enforcement pass under the lock, then its log lines and, when due, the remote fetch.
  engine::Report Tick() EXCLUDES(mu_);
  // One run of the program watch on a copy of the record, outside the lock.
  std::vector<std::string> EnforceApps() EXCLUDES(mu_);
  // Fetches the remote list (outside the lock) and stores it.
  Error RefreshSites() EXCLUDES(mu_);

  // The user's actions. Each change is saved, also when it is refused.
  Error TurnOn() EXCLUDES(mu_);
  Error TurnOff(std::string_view password) EXCLUDES(mu_);
  Error StartWait() EXCLUDES(mu_);
  Error CancelWait() EXCLUDES(mu_);
  Error SetPassword(std::string_view oldPassword, std::string_view newPassword) EXCLUDES(mu_);
  Error RemovePassword(std::string_view password) EXCLUDES(mu_);
  Error AddSite(std::string_view site) EXCLUDES(mu_);
  Error RemoveSite(std::string_view site, std::string_view password) EXCLUDES(mu_);
  Error AllowApps(std::string_view password) EXCLUDES(mu_);
  Error BlockApps() EXCLUDES(mu_);
  // Takes all blocking out (for the uninstaller); never fails as a whole.
  engine::Report RemoveAll() EXCLUDES(mu_);

  app::Status Status() EXCLUDES(mu_);

 private:
  using Change = std::function<Error(state::State&, int64_t now)>;

  // Runs one change under the lock with the clamped current time, then saves whatever the
  // change returned. The change must not call the App: the lock is not re-entrant.
  Error with(const Change& change) EXCLUDES(mu_);
  Error save() REQUIRES(mu_);
  int64_t now() REQUIRES(mu_) { return st_.Now(clock_()); }
  void logReport(const engine::Report& r);

  os::System& sys_;
  Backend& backend_;
  const std::filesystem::path statePath_;
  Clock clock_;
  Log log_;

  // Guards the live record, the time of the last fetch attempt and the pass's caches. Not
  // re-entrant. Held for every change with its save, for each pass, for Snapshot and Status;
  // never while the program watch runs, while the remote list is fetched or while logging.
  Mutex mu_;
  state::State st_ GUARDED_BY(mu_);
  int64_t lastSitesTry_ GUARDED_BY(mu_) = 0;
  engine::Engine engine_ GUARDED_BY(mu_);
};

}  // namespace keldrin::app
