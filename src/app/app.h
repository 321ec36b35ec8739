// The application core: owns the live record, runs the enforcement pass, the program watch and
// the remote list download, and carries out the user's actions.
//
// Who waits for whom: one lock (mu_) guards the record and is held only to copy it, to change it
// and to write a pass's results back, never across system work. A pass copies what it needs,
// talks to the System without the lock, and writes back only what it owns; passes run one at a
// time (passMu_). Passwords are hashed outside the lock on a copy of the hash and salt. The
// remote list is downloaded on a thread of its own, at most one at a time. The state file is
// written outside the lock too, newest record last.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/backend.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/version.h"
#include "engine/engine.h"
#include "engine/report.h"
#include "os/system.h"
#include "sites/sites.h"
#include "state/state.h"
#include "state/unlock.h"

namespace keldrin::app {

// The project version (CMakeLists.txt).
using keldrin::kVersion;

// Error codes of the actions (besides those of the password rules).
inline constexpr std::string_view kBadSite = "bad_site";
inline constexpr std::string_view kNotCustom = "not_custom";
inline constexpr std::string_view kNoPassword = "no_password";
inline constexpr std::string_view kTooManySites = "too_many_sites";
// Refusals of AddSite for names that would lock the user out or that Keldrin keeps reachable,
// and for a site that the built-in list blocks already.
inline constexpr std::string_view kIpAddress = "ip_address";
inline constexpr std::string_view kLocalName = "local_name";
inline constexpr std::string_view kOwnAddress = "own_address";
inline constexpr std::string_view kNeverBlocked = "never_block";
inline constexpr std::string_view kBuiltIn = "built_in";

// The error code of AddSite for a checked entry; empty when the site may be added.
std::string_view RefusalCode(const sites::Checked& checked);

// Custom sites kept at most: as many as the browsers' URL block lists honour.
inline constexpr size_t kMaxCustomSites = 1000;
// Remote sites kept at most (the first ones the endpoint sends): every site is 28 lines of the
// hosts file, and a large hosts file slows every name look-up on the machine.
inline constexpr size_t kMaxRemoteSites = 2000;
// Events kept for the page and in the events file (the log keeps them all).
inline constexpr size_t kEventsKept = 200;
// Error texts of the last pass that Status carries.
inline constexpr size_t kHealthMessages = 3;

// The remote list is fetched again this long after the last success, or after the last attempt.
inline constexpr int64_t kRefreshAfterSuccessMs = 86'400'000;
inline constexpr int64_t kRetryAfterFailureMs = 3'600'000;

// What the start found when the state file could not simply be read.
struct StateFileNote {
  bool Missing = false;     // the file was not there (else it was there but could not be read)
  std::string Error;        // why it could not be read
  bool Fresh = false;       // no copy could be read either: a new record, protection on
  std::string BackupError;  // why the copy could not be read, when it was needed
  std::vector<std::string> KeptAs;  // names the unreadable files were set aside under
  friend bool operator==(const StateFileNote&, const StateFileNote&) = default;
};

// How the last pass went: when it ran, and what failed; and whether the state file holds what
// is in force.
struct Health {
  int64_t LastPass = 0;               // when it ended; 0 before the first
  size_t Errors = 0;                  // how many of its steps failed
  std::vector<std::string> Messages;  // the first kHealthMessages of their texts
  std::string Unsaved;  // why the last write of the state file failed; empty once one worked
  std::optional<StateFileNote> StateFile;  // set at the start when the file was not read
};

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
  int64_t PasswordWaitSeconds = 0;  // until a typed password is checked again
  int64_t RemoteLeftOut = 0;        // remote sites that did not fit
  app::Health Health;
  size_t BrowserListLeftOut = 0;  // URL list entries the last pass could not fit in the browsers'
  int64_t WaitEnds = 0;           // when the wait ends (ms since the epoch); 0 when none runs
  uint64_t EventCount = 0;        // events so far: the page fetches them when this moves
  // Whether the running wait has a trusted time, so that time this machine is off counts too;
  // without one only the time it is on counts.
  bool WaitTimeChecked = false;
  // Whether the program runs on a folder that stands in for the machine (see os/sandbox.h).
  bool Sandbox = false;
};

// Something that happened that the user should be able to see: a program closed, the hosts file
// or the browser policies put back after someone changed them, a wrong password, the wait.
struct Event {
  int64_t At = 0;      // ms since the epoch
  std::string Kind;    // "closed", "hosts_section", "hosts_overrides", "policies_restored",
                       // "wrong_password", "wait_started", "wait_finished", "clock_moved",
                       // "wait_time_added", "protection_off", "uninstall_refused"
  std::string Detail;  // closed: the program; hosts_overrides, policies_restored,
                       // wrong_password: how many; clock_moved: by how many ms (below 0: back);
                       // wait_time_added: how many ms
  friend bool operator==(const Event&, const Event&) = default;
};

// What blocks a name, or why nothing does.
struct Verdict {
  std::string name;           // the canonical site name; as typed when it is no site
  std::string_view why;       // "built_in", "custom", "remote", "never_block", "not_blocked", or
                              // the refusal code of AddSite ("bad_site", "ip_address", ...)
  std::string_view category;  // built_in: the category
  std::string site;           // built_in, custom, remote: the site of the list that blocks it
  std::string_view keeps;     // never_block: the never-block name that keeps it reachable
  std::string_view reason;    // never_block: why that name stays reachable
};

// The user's and the remote list as they are now.
struct Lists {
  state::SiteListPtr Custom;
  state::SiteListPtr Remote;
  int64_t RemoteFetchedAt = 0;  // 0 when the remote list never came
  // The user's sites that the last pass could not fit in the browsers' own lists: the hosts
  // file alone blocks them.
  std::vector<std::string> HostsOnly;
};

// The wall clock, in milliseconds since the Unix epoch.
int64_t NowMs();

// While a wait runs, the time is asked of the remote list's endpoint when the last trusted
// reading is older than this, at most once in this time.
inline constexpr int64_t kTrustedTimeEveryMs = 1'800'000;
// A wall clock that moves this far against the since-boot clock between two passes was set.
inline constexpr int64_t kClockMovedMs = 300'000;

// "3 days", "5 hours", "1 minute": a span of time in words, rounded to its largest unit.
std::string SpanInWords(int64_t ms);

class App {
 public:
  using Clock = std::function<int64_t()>;
  // Must be safe for use from several threads at once.
  using Log = std::function<void(std::string_view)>;

  // `sys` and `backend` must outlive the App. An empty clock is NowMs; an empty log drops lines;
  // an empty since-boot clock is os::SinceBootMs.
  App(os::System& sys, Backend& backend, std::filesystem::path statePath, Clock clock = {},
      Log log = {}, Clock sinceBoot = {});
  // Abandons a download in progress (it stops within about a second) and waits for its thread.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the record and saves it at once. A state file that is missing or cannot be read gives
  // way to its backup (the file is set aside first, so nothing it held is written over); only
  // when neither can be read does a fresh record start, with protection on. Health tells which.
  // Must run before every other operation. Returns the save's error.
  [[nodiscard]] Error Open() EXCLUDES(mu_, passMu_);

  // A copy of the record.
  state::State Snapshot() EXCLUDES(mu_);

  // One enforcement pass, its log lines, and, when the remote list is due, the start of its
  // download on a thread of its own (Tick does not wait for it).
  engine::Report Tick() EXCLUDES(mu_, passMu_);
  // One run of the program watch on a copy of the record, outside the lock.
  std::vector<std::string> EnforceApps() EXCLUDES(mu_, refusedMu_);
  // Downloads the remote list on the caller's thread and stores it; refused while another
  // download runs.
  [[nodiscard]] Error RefreshSites() EXCLUDES(mu_);
  // Waits until no download runs.
  void WaitForDownload() EXCLUDES(mu_);

  // The user's actions. Each change is saved, also when it is refused. A change that cannot be
  // saved is not made (the save's error is returned; health says why until a save works). An
  // action whose change must take effect at once returns after a pass that includes it.
  [[nodiscard]] Error TurnOn() EXCLUDES(mu_, passMu_);
  [[nodiscard]] Error TurnOff(std::string_view password) EXCLUDES(mu_, passMu_);
  [[nodiscard]] Error StartWait() EXCLUDES(mu_);
  [[nodiscard]] Error CancelWait() EXCLUDES(mu_);
  [[nodiscard]] Error SetPassword(std::string_view oldPassword, std::string_view newPassword)
      EXCLUDES(mu_);
  [[nodiscard]] Error RemovePassword(std::string_view password) EXCLUDES(mu_);
  [[nodiscard]] Error AddSite(std::string_view site) EXCLUDES(mu_, passMu_);
  [[nodiscard]] Error RemoveSite(std::string_view site, std::string_view password)
      EXCLUDES(mu_, passMu_);
  [[nodiscard]] Error AllowApps(std::string_view password) EXCLUDES(mu_);
  [[nodiscard]] Error BlockApps() EXCLUDES(mu_);
  // Keeps the event of a `keldrin uninstall` that the guard refused, for whoever keeps the
  // password. Only while the guard holds: nobody can make the list say what did not happen.
  void NoteUninstallRefused() EXCLUDES(mu_, eventsFileMu_, eventsMu_);
  // Takes all blocking out (for the uninstaller); never fails as a whole.
  engine::Report RemoveAll() EXCLUDES(mu_, passMu_);

  app::Status Status() EXCLUDES(mu_, eventsMu_);
  // The lists that block sites besides the built-in ones (shared, never changed).
  app::Lists Lists() EXCLUDES(mu_);
  // Whether and why a name is blocked.
  Verdict Explain(std::string_view name) EXCLUDES(mu_);
  // The last kEventsKept events, newest first.
  std::vector<Event> Events() EXCLUDES(eventsMu_);
  // Keeps the events in this file from now on (owner-only, replaced whole at every event), and
  // has Open start from the events it holds. Call before Open; without it events live in memory
  // only.
  void KeepEventsIn(std::filesystem::path path);

 private:
  // A change of the record, run under the lock with the clamped current time.
  using Change = std::function<Error(state::State&, int64_t now)>;
  // A change that also gets what the typed password proved.
  using ProvedChange = std::function<Error(state::State&, const unlock::Proof&, int64_t now)>;

  // Runs one change on a copy of the record and saves the copy, whatever the change returned;
  // the copy becomes the live record only once the file holds it, so that nothing is in force
  // (or shown) that a restart would lose. A change that could not be saved is dropped, except
  // the count of wrong passwords: a full disk must not buy guesses. Returns the change's error,
  // else the save's. `needsPass` counts a change that was made as one that a pass must include
  // (see passIncluding); 0 when none was. The change must not call the App: the lock is not
  // re-entrant.
  Error with(const Change& change, uint64_t* needsPass = nullptr) EXCLUDES(mu_, saveMu_);
  // with, for a change that needs the password: hashes outside the lock, and proves again when
  // the record's password changed meanwhile. Wrong passwords are counted and logged; while
  // they must wait, a typed password is not checked and a refusal becomes kTryLater.
  Error withProof(std::string_view password, const ProvedChange& change,
                  uint64_t* needsPass = nullptr) EXCLUDES(mu_);
  // A typed password and what it proved against the record's password of the moment.
  struct Attempt {
    unlock::Secret secret;
    unlock::Proof proof;
    bool checked = false;  // hashed: it counts as a try
  };
  Attempt tryPassword(std::string_view password) EXCLUDES(mu_);
  // Runs the change with the attempt's proof, unless the record's password changed since (then
  // nullopt: try again).
  std::optional<Error> commit(const Attempt& attempt, const ProvedChange& change,
                              uint64_t* needsPass) EXCLUDES(mu_);
  // Returns once a pass that started after change number `change` has finished, running one
  // when no such pass has.
  void passIncluding(uint64_t change) EXCLUDES(mu_, passMu_);
  // One pass (or, for RemoveAll, its undoing) on a copy of the record.
  engine::Report pass(bool removeAll) REQUIRES(passMu_) EXCLUDES(mu_, saveMu_);
  // Writes the record to the state file (and its backup) and tells health how that went.
  Error write(const state::State& record) REQUIRES(saveMu_) EXCLUDES(mu_);
  // Brings the record's lived clock up to date, and returns the clamped wall-clock time.
  int64_t now() REQUIRES(mu_);
  void logReport(const engine::Report& r);
  // Keeps an event for the page and writes its line to the log.
  void note(std::string kind, std::string detail, std::string_view logLine)
      EXCLUDES(eventsFileMu_, eventsMu_);
  // Loads the events file (at Open).
  void loadEvents() EXCLUDES(eventsMu_);
  // The events a pass shows: repairs of what someone changed since the last pass, and the end of
  // the wait. `before` is the record the pass started from.
  void noteRepairs(const state::State& before, const state::State& after,
                   const engine::Report& report, bool removeAll) REQUIRES(passMu_);

  // Starts a download of the list, or a request for the trusted time, or both, on their own
  // thread when one is due and none runs.
  void downloadIfDue() EXCLUDES(mu_);
  // Whether the running wait wants a trusted reading of the time now.
  bool trustedTimeDue() REQUIRES(mu_);
  // Claims the one download slot, or says why not.
  Error claimDownload() EXCLUDES(mu_);
  // Frees it.
  void releaseDownload() EXCLUDES(mu_);
  // Downloads and stores the list. `stop` abandons the download.
  Error download(std::stop_token stop) EXCLUDES(mu_);
  // Asks the trusted time and lets the wait take it; `asked` is the lived time of the asking.
  void checkTime(std::stop_token stop, int64_t asked) EXCLUDES(mu_);
  // The event of a wall clock that was set between two passes.
  void noteClockMove() REQUIRES(passMu_);

  os::System& sys_;
  Backend& backend_;
  const std::filesystem::path statePath_;
  Clock clock_;
  Log log_;
  Clock sinceBoot_;

  // Guards the live record and what is derived from it below. Held only for short copies and
  // changes, never across system work, hashing, downloads, the state file or logging. Taken
  // after passMu_ and saveMu_ where they are held.
  Mutex mu_;
  state::State st_ GUARDED_BY(mu_);
  // When the remote list was last asked for, and whether a download runs now.
  int64_t lastSitesTry_ GUARDED_BY(mu_) = 0;
  bool downloading_ GUARDED_BY(mu_) = false;
  // The lived time the trusted time was last asked for, and whether it came since the start.
  std::optional<int64_t> lastTimeTry_ GUARDED_BY(mu_);
  bool timeTaken_ GUARDED_BY(mu_) = false;
  CondVar downloadDone_;  // downloading_ went false
  // Changes that a pass must include, counted; and how many of them the last pass had seen.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  uint64_t passedChanges_ GUARDED_BY(mu_) = 0;
  // The number of sites blocked, for these two lists (from the last pass that merged them).
  state::SiteListPtr countedRemote_ GUARDED_BY(mu_);
  state::SiteListPtr countedCustom_ GUARDED_BY(mu_);
  size_t blockedCount_ GUARDED_BY(mu_) = 0;
  bool counted_ GUARDED_BY(mu_) = false;
  app::Health health_ GUARDED_BY(mu_);
  // What the last pass left out of the browsers' URL lists, and the user's sites among it.
  size_t browserListLeftOut_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> hostsOnly_ GUARDED_BY(mu_);

  // One pass at a time; guards the pass's caches.
  Mutex passMu_;
  engine::Engine engine_ GUARDED_BY(passMu_);
  // What the last pass enforced: a pass with the same inputs that still had to write something
  // repaired a change made by someone else.
  bool passed_ GUARDED_BY(passMu_) = false;
  bool lastOn_ GUARDED_BY(passMu_) = false;
  bool lastClean_ GUARDED_BY(passMu_) = false;
  state::SiteListPtr lastCustom_ GUARDED_BY(passMu_);
  state::SiteListPtr lastRemote_ GUARDED_BY(passMu_);
  int64_t waitEndNoted_ GUARDED_BY(passMu_) = 0;         // the wait whose end was noted (lived)
  std::vector<std::string> warned_ GUARDED_BY(passMu_);  // the warnings last logged
  // The wall and since-boot clocks at the last pass, to tell a wall clock that was set.
  std::optional<std::pair<int64_t, int64_t>> clocksAtPass_ GUARDED_BY(passMu_);

  // Where the events are kept across restarts; empty: nowhere. Set before Open, then only read.
  std::filesystem::path eventsPath_;
  // Held from adding an event until the file holds it: one write at a time, in the order of the
  // events. Taken before eventsMu_.
  Mutex eventsFileMu_;
  // Guards the events kept for the page. Held only to copy them or add one.
  Mutex eventsMu_;
  std::deque<Event> events_ GUARDED_BY(eventsMu_);
  uint64_t eventCount_ GUARDED_BY(eventsMu_) = 0;

  // Held by whoever changes what goes into the state file (a change, a pass's results, the
  // start), from the change until the file holds it: one write at a time, in the order of the
  // changes. Taken after passMu_ and before mu_.
  Mutex saveMu_;
  Error lastSaveError_ GUARDED_BY(saveMu_);    // of the last pass
  Error lastBackupError_ GUARDED_BY(saveMu_);  // of the last write

  // The blocked processes the last program watch could not close (id and name): each is logged
  // once, not at every watch.
  Mutex refusedMu_;
  std::set<std::pair<uint32_t, std::string>> refusedTold_ GUARDED_BY(refusedMu_);

  // The download's thread, started and joined by Tick and the destructor.
  Mutex threadMu_;
  std::jthread downloader_ GUARDED_BY(threadMu_);
};

}  // namespace keldrin::app
