#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "app/events_file.h"
#include "base/path.h"
#include "engine/apps.h"
#include "os/clock.h"
#include "os/file.h"
#include "sites/sites.h"

namespace keldrin::app {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SpanInWords(int64_t ms) {
  struct Unit {
    int64_t ms;
    const char* one;
    const char* many;
  };
  // A unit is taken once it counts two, so that 25 hours stay hours rather than become a day.
  static constexpr Unit kUnits[] = {
      {86'400'000, "day", "days"}, {3'600'000, "hour", "hours"}, {60'000, "minute", "minutes"}};
  uint64_t span = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  for (const Unit& u : kUnits) {
    uint64_t unit = static_cast<uint64_t>(u.ms);
    uint64_t n = span / unit + (span % unit >= unit / 2 ? 1 : 0);
    if (n < 2 && &u != &kUnits[2]) continue;
    return std::to_string(n) + " " + (n == 1 ? u.one : u.many);
  }
  return {};
}

App::App(os::System& sys, Backend& backend, std::filesystem::path statePath, Clock clock, Log log,
         Clock sinceBoot)
    : sys_(sys),
      backend_(backend),
      statePath_(std::move(statePath)),
      clock_(clock ? std::move(clock) : Clock(NowMs)),
      log_(log ? std::move(log) : Log([](std::string_view) {})),
      sinceBoot_(sinceBoot ? std::move(sinceBoot) : Clock(os::SinceBootMs)) {}

int64_t App::now() {
  st_.Live(sinceBoot_());
  int64_t t = st_.Now(clock_());
  unlock::Estimate(st_, t);
  return t;
}

App::~App() {
  MutexLock lock(threadMu_);
  if (downloader_.joinable()) {
    downloader_.request_stop();
    downloader_.join();
  }
}

namespace {

std::string fileName(const std::filesystem::path& path) { return PathText(path.filename()); }

}  // namespace

Error App::Open() {
  state::Found found = state::LoadWithBackup(statePath_);
  std::optional<StateFileNote> note;
  std::vector<std::string> lines;
  if (found.fileError || found.fromBackup || found.backupError) {
    note.emplace();
    note->Missing = !found.fileError;
    note->Error = found.fileError.message();
    note->Fresh = !found.record;
    note->BackupError = found.backupError.message();
    // Out of the way before anything is saved, so that nothing it held is written over: an
    // administrator (or a repair) may still get something from it.
    auto setAside = [&](const std::filesystem::path& path) {
      Result<std::filesystem::path> aside = state::SetAside(path, clock_());
      if (aside) {
        note->KeptAs.push_back(fileName(*aside));
      } else {
        lines.push_back("keep unreadable state: " + aside.error().message());
      }
    };
    if (found.fileError) setAside(statePath_);
    if (note->Fresh && found.backupError) setAside(state::BackupPath(statePath_));
    std::string why = note->Missing ? "missing" : note->Error;
    if (note->Fresh) {
      if (note->Missing) why = "missing, and its copy: " + note->BackupError;
      lines.insert(lines.begin(), "state unreadable, starting fresh: " + why);
    } else {
      lines.insert(lines.begin(), "state unreadable, the last good copy was loaded: " + why);
    }
    if (!note->KeptAs.empty()) {
      std::string kept = "unreadable state kept as";
      for (const std::string& name : note->KeptAs) kept += " " + name;
      lines.push_back(kept);
    }
  }
  state::State record = found.record ? std::move(*found.record) : state::New(clock_());
  // A wait an older version started goes on from what is left of it.
  unlock::ConvertOldRecord(record, clock_());
  for (const std::string& line : lines) log_(line);
  loadEvents();

  MutexLock writing(saveMu_);
  {
    MutexLock lock(mu_);
    st_ = record;
    health_.StateFile = std::move(note);
  }
  // Written at once, also when just loaded: a record from the backup goes back into the file,
  // and a loaded one takes the canonical form.
  return write(record);
}

Error App::write(const state::State& record) {
  Error backup;
  Error err = state::Save(statePath_, record, &backup);
  {
    MutexLock lock(mu_);
    health_.Unsaved = err.message();
  }
  // Logged once per new reason: a backup that cannot be written leaves an older one, which
  // would give back less than the file holds.
  if (!err && backup != lastBackupError_) {
    lastBackupError_ = backup;
    if (backup) log_("save state backup: " + backup.message());
  }
  return err;
}

Error App::with(const Change& change, uint64_t* needsPass) {
  MutexLock writing(saveMu_);
  state::State next;
  Error err;
  {
    MutexLock lock(mu_);
    const int64_t t = now();
    next = st_;
    err = change(next, t);
  }
  Error saved = write(next);
  MutexLock lock(mu_);
  if (saved) {
    // The count of wrong passwords and the wait it sets stay all the same.
    st_.WrongPasswords = next.WrongPasswords;
    st_.PasswordRetryAt = next.PasswordRetryAt;
    st_.PasswordRetryLived = next.PasswordRetryLived;
    if (needsPass != nullptr) *needsPass = 0;
  } else {
    // Only the clock can have moved meanwhile (every other change waits for saveMu_): the clamp
    // keeps the later time, and now() brings the rest up to date again.
    next.LastSeen = std::max(next.LastSeen, st_.LastSeen);
    st_ = std::move(next);
    now();
    if (needsPass != nullptr) *needsPass = ++changes_;
  }
  return err ? err : saved;
}

App::Attempt App::tryPassword(std::string_view password) {
  Attempt a;
  bool allowed = false;
  {
    MutexLock lock(mu_);
    a.secret = unlock::SecretOf(st_);
    now();
    allowed = unlock::PasswordCheckAllowed(st_);
  }
  a.proof.Supplied = !password.empty();
  // Nothing to check it against, or too many wrong ones: this one is not even looked at.
  if (password.empty() || a.secret.Hash.empty() || a.secret.Salt.empty() || !allowed) return a;
  a.proof = unlock::Prove(a.secret, password);
  a.checked = true;
  return a;
}

std::optional<Error> App::commit(const Attempt& a, const ProvedChange& change,
                                 uint64_t* needsPass) {
  bool current = false;
  int64_t wrong = 0;
  Error err = with(
      [&](state::State& s, int64_t t) {
        // Set or removed while the password was hashed: what it proved no longer holds.
        if (unlock::SecretOf(s) != a.secret) return Error();
        current = true;
        const bool tried = !a.secret.Hash.empty() && a.proof.Supplied;
        // Unchecked, or checked while another wrong one made passwords wait: only a finished
        // wait can let it through.
        if (tried && (!a.checked || !unlock::PasswordCheckAllowed(s))) {
          Error refused = change(s, unlock::Proof{.Supplied = true}, t);
          if (refused.Is(ErrorCode::kWrongPassword) || refused.Is(ErrorCode::kNeedPassword)) {
            return unlock::TryLater();
          }
          return refused;
        }
        if (tried) {
          unlock::CountPasswordCheck(s, a.proof.Matches, t);
          if (!a.proof.Matches) wrong = s.WrongPasswords;
        }
        return change(s, a.proof, t);
      },
      needsPass);
  if (!current) return std::nullopt;
  if (wrong > 0) {
    note("wrong_password", std::to_string(wrong),
         "wrong password (" + std::to_string(wrong) + " in a row)");
  }
  return err;
}

Error App::withProof(std::string_view password, const ProvedChange& change, uint64_t* needsPass) {
  for (;;) {
    if (std::optional<Error> err = commit(tryPassword(password), change, needsPass)) return *err;
  }
}

state::State App::Snapshot() {
  MutexLock lock(mu_);
  return st_;
}

void App::logReport(const engine::Report& r) {
  for (const std::string& line : r.Errors) log_(line);
  // Said only of a pass whose every step went through: after a failed write it would read as if
  // that write had worked. The next pass that completes the blocking says it then.
  if (r.Updated() && r.Errors.empty()) log_("blocking updated");
}

engine::Report App::pass(bool removeAll) {
  state::State in;
  uint64_t seen = 0;
  {
    MutexLock lock(mu_);
    now();
    in = st_;
    seen = changes_;
  }
  noteClockMove();
  // The pass owns the safe-search addresses, the saved policy values and the lists' hash; a new
  // remote list empties the addresses meanwhile, and that must win.
  const std::map<std::string, std::string> addressesBefore = in.SafeIPs;
  const state::State before = in;
  engine::Report report = removeAll ? engine_.Remove(sys_, in) : engine_.Apply(sys_, in);
  noteRepairs(before, in, report, removeAll);
  // A warning stands until someone mends its cause: the log hears of it when it comes (or
  // changes), the health of every pass shows it.
  if (report.Warnings != warned_) {
    for (const std::string& w : report.Warnings) log_(w);
    warned_ = report.Warnings;
  }
  std::shared_ptr<const sites::SiteList> merged = engine_.SitesOf(in);
  Error saved;
  {
    MutexLock writing(saveMu_);
    state::State record;
    {
      MutexLock lock(mu_);
      if (st_.SafeIPs == addressesBefore) st_.SafeIPs = std::move(in.SafeIPs);
      st_.SavedPolicies = std::move(in.SavedPolicies);
      st_.ListsHash = std::move(in.ListsHash);
      passedChanges_ = std::max(passedChanges_, seen);
      countedRemote_ = in.RemoteSites;
      countedCustom_ = in.CustomSites;
      blockedCount_ = merged->size();
      counted_ = true;
      health_.LastPass = now();
      health_.Errors = report.Errors.size() + report.Warnings.size();
      health_.Messages.clear();
      for (const auto* lines : {&report.Errors, &report.Warnings}) {
        for (const std::string& line : *lines) {
          if (health_.Messages.size() < kHealthMessages) health_.Messages.push_back(line);
        }
      }
      browserListLeftOut_ = report.ListLeftOut;
      hostsOnly_ = report.HostsOnly;
      record = st_;
    }
    // A failed save is tried again with the next pass; the log hears of each new reason once.
    saved = write(record);
    if (saved == lastSaveError_) return report;
    lastSaveError_ = saved;
  }
  if (saved) log_("save state: " + saved.message());
  return report;
}

void App::noteRepairs(const state::State& before, const state::State& after,
                      const engine::Report& report, bool removeAll) {
  if (removeAll) return;
  // Only a pass with the inputs of a clean pass before it can tell a repair: otherwise it wrote
  // what the user (or a new remote list, or new safe-search addresses) asked for, or what the
  // pass before could not.
  const bool same = passed_ && lastClean_ && lastOn_ == before.ProtectionOn &&
                    lastCustom_ == before.CustomSites && lastRemote_ == before.RemoteSites &&
                    before.SafeIPs == after.SafeIPs;
  passed_ = true;
  lastClean_ = report.Errors.empty();
  lastOn_ = before.ProtectionOn;
  lastCustom_ = before.CustomSites;
  lastRemote_ = before.RemoteSites;
  // Told only once the file holds the repair: lines taken out of a text that could not be
  // written are still in force.
  if (report.OverridesRemoved > 0 && report.HostsChanged) {
    std::string n = std::to_string(report.OverridesRemoved);
    note("hosts_overrides", n,
         "hosts file repaired: lines that undid the blocking removed (" + n + ")");
  } else if (same && report.Active && report.HostsChanged) {
    note("hosts_section", "", "hosts file repaired: blocked sites put back");
  }
  if (same && report.Active && (report.PoliciesSet > 0 || report.ListsWritten)) {
    std::string n = std::to_string(report.PoliciesSet);
    note("policies_restored", n,
         "browser policies put back after a change (values written: " + n + ")");
  }
  // The wait ends on its own; the first pass after its end says so, once.
  if (unlock::WaitDone(before) && waitEndNoted_ != before.WaitEndLived) {
    waitEndNoted_ = before.WaitEndLived;
    note("wait_finished", "", "the 24-hour wait is over");
  }
}

void App::noteClockMove() {
  // Read one right after the other: the difference of their moves is what someone set.
  std::pair<int64_t, int64_t> clocks{clock_(), sinceBoot_()};
  std::optional<std::pair<int64_t, int64_t>> before = std::exchange(clocksAtPass_, clocks);
  if (!before) return;
  // Unsigned differences, then signed: the wall clock may hold anything.
  int64_t moved = static_cast<int64_t>(static_cast<uint64_t>(clocks.first) -
                                       static_cast<uint64_t>(before->first) -
                                       static_cast<uint64_t>(clocks.second - before->second));
  if (moved > -kClockMovedMs && moved < kClockMovedMs) return;
  note("clock_moved", std::to_string(moved),
       std::string("the clock was moved ") + (moved > 0 ? "forward" : "back") + " by " +
           SpanInWords(moved) + "; the wait does not count it");
}

void App::note(std::string kind, std::string detail, std::string_view logLine) {
  Event e{clock_(), std::move(kind), std::move(detail)};
  // In the log before anyone can see the event: whoever reads it there finds the line too.
  log_(logLine);
  {
    MutexLock writing(eventsFileMu_);
    std::deque<Event> kept;
    {
      MutexLock lock(eventsMu_);
      events_.push_front(std::move(e));
      if (events_.size() > kEventsKept) events_.pop_back();
      ++eventCount_;
      if (!eventsPath_.empty()) kept = events_;
    }
    // Written like the state file: a crash leaves the old list or the new one. A write that
    // fails costs the events nothing but their survival of a restart.
    if (!eventsPath_.empty()) {
      if (Error err =
              os::WriteFileAtomically(eventsPath_, EncodeEvents(kept), os::FileAccess::kOwner)) {
        log_("events: " + err.message());
      }
    }
  }
}

void App::KeepEventsIn(std::filesystem::path path) { eventsPath_ = std::move(path); }

void App::loadEvents() {
  if (eventsPath_.empty()) return;
  Result<std::deque<Event>> loaded = LoadEvents(eventsPath_);
  if (!loaded) {
    // The events are for people to look at: a file that cannot be read holds up nothing else.
    log_("events unreadable, starting with none: " + loaded.error().message());
    return;
  }
  MutexLock lock(eventsMu_);
  events_ = std::move(*loaded);
}

std::vector<Event> App::Events() {
  MutexLock lock(eventsMu_);
  return {events_.begin(), events_.end()};
}

void App::passIncluding(uint64_t change) {
  MutexLock lock(passMu_);
  {
    MutexLock record(mu_);
    // A pass that started after the change (while this one waited for its turn) took it in.
    if (passedChanges_ >= change) return;
  }
  logReport(pass(false));
}

engine::Report App::Tick() {
  engine::Report report;
  {
    MutexLock lock(passMu_);
    report = pass(false);
  }
  logReport(report);
  downloadIfDue();
  return report;
}

std::vector<std::string> App::EnforceApps() {
  state::State copy;
  {
    MutexLock lock(mu_);
    now();
    copy = st_;
  }
  std::vector<engine::Refusal> refused;
  std::vector<std::string> names;
  for (engine::Closed& c : engine::EnforceApps(sys_, copy, &refused)) {
    // What named it, when not its own name: the page shows it as the log does.
    std::string what = c.Why.empty() ? c.Name : c.Name + " (" + c.Why + ")";
    note("closed", what, "closed " + what);
    names.push_back(std::move(c.Name));
  }
  // A program that cannot be closed is met again at every watch: it is told once, and again only
  // after it was closed or gone in between.
  std::vector<std::string> lines;
  {
    MutexLock lock(refusedMu_);
    std::set<std::pair<uint32_t, std::string>> now;
    for (const engine::Refusal& r : refused) {
      auto key = std::make_pair(r.PID, r.Name);
      if (!refusedTold_.contains(key)) lines.push_back("could not close " + r.Name + ": " + r.Why);
      now.insert(std::move(key));
    }
    refusedTold_ = std::move(now);
  }
  for (const std::string& line : lines) log_(line);
  return names;
}

Error App::claimDownload() {
  MutexLock lock(mu_);
  if (downloading_) return Error("a download is already running");
  downloading_ = true;
  lastSitesTry_ = now();
  return Error();
}

void App::releaseDownload() {
  {
    MutexLock lock(mu_);
    downloading_ = false;
  }
  downloadDone_.NotifyAll();
}

bool App::trustedTimeDue() {
  if (!unlock::Waiting(st_)) return false;
  const int64_t lived = st_.LivedMs;
  // A reading from before this start may lie before a time the machine was off: a fresh one
  // measures that time.
  bool old = !timeTaken_ || st_.TrustedAt == 0 || st_.TrustedLived <= lived - kTrustedTimeEveryMs;
  return old && (!lastTimeTry_ || *lastTimeTry_ <= lived - kTrustedTimeEveryMs);
}

void App::downloadIfDue() {
  bool list = false;
  bool time = false;
  int64_t asked = 0;
  {
    MutexLock lock(mu_);
    int64_t t = now();
    // Written as "then < now - span": the times come from a file that may have been edited, and
    // "now - then" could overflow.
    list = st_.RemoteFetchedAt < t - kRefreshAfterSuccessMs &&
           lastSitesTry_ < t - kRetryAfterFailureMs;
    time = trustedTimeDue();
    if ((!list && !time) || downloading_) return;
    // Decided and recorded under one lock: whoever comes next sees the download running.
    downloading_ = true;
    if (list) lastSitesTry_ = t;
    if (time) lastTimeTry_ = asked = st_.LivedMs;
  }
  MutexLock lock(threadMu_);
  // The previous download has freed its slot, so its thread is ending (or has ended).
  if (downloader_.joinable()) downloader_.join();
  try {
    downloader_ = std::jthread([this, list, time, asked](std::stop_token stop) {
      if (time) checkTime(stop, asked);
      // Logged once per attempt (not when the App gave it up); its sites take effect with the
      // next pass.
      Error err = list ? download(stop) : Error();
      if (err && !stop.stop_requested()) log_("remote list: " + err.message());
      releaseDownload();
    });
  } catch (const std::system_error& e) {
    releaseDownload();
    log_(std::string("remote list: start download: ") + e.what());
  }
}

Error App::RefreshSites() {
  if (Error err = claimDownload()) return err;
  Error err = download(std::stop_token());
  releaseDownload();
  return err;
}

void App::checkTime(std::stop_token stop, int64_t asked) {
  // A failure is tried again in half an hour and costs the wait nothing but the time the machine
  // was off, which it then does not count: it is not logged each time.
  Result<int64_t> trusted = backend_.TrustedTime(stop);
  if (!trusted) return;
  int64_t added = 0;
  Error saved = with([&](state::State& s, int64_t) {
    added = unlock::TakeTrustedTime(s, *trusted, asked);
    return Error();
  });
  {
    MutexLock lock(mu_);
    timeTaken_ = true;
  }
  if (saved) log_("save state: " + saved.message());
  if (added > 0) {
    note("wait_time_added", std::to_string(added),
         "the time was checked online: " + SpanInWords(added) +
             " while this machine was off count for the wait");
  }
}

Error App::download(std::stop_token stop) {
  Result<std::vector<std::string>> fetched = backend_.ExtraSites(stop);
  Error err;
  if (!fetched) {
    err = fetched.error();
  } else {
    // The first sites as the endpoint sent them, as many as fit.
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    int64_t leftOut = 0;
    for (const std::string& raw : *fetched) {
      std::string site = sites::Normalize(raw);
      if (site.empty() || !seen.insert(site).second) continue;
      if (kept.size() < kMaxRemoteSites) {
        kept.push_back(std::move(site));
      } else {
        ++leftOut;
      }
    }
    auto merged = std::make_shared<const std::vector<std::string>>(sites::Merge({kept}));
    if (leftOut > 0) {
      log_("remote list: " + std::to_string(leftOut) + " sites left out (more than " +
           std::to_string(kMaxRemoteSites) + ")");
    }
    err = with([&](state::State& s, int64_t t) {
      s.RemoteSites = std::move(merged);
      s.RemoteFetchedAt = t;
      s.RemoteLeftOut = leftOut;
      // The safe-search addresses are looked up afresh with the next pass.
      s.SafeIPs.clear();
      return Error();
    });
  }
  return err;
}

void App::WaitForDownload() {
  MutexLock lock(mu_);
  while (downloading_) downloadDone_.Wait(mu_);
}

}  // namespace keldrin::app
