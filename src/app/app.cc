#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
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

App::~App() {
  std::lock_guard lock(threadMu_);
  if (downloader_.joinable()) {
    downloader_.request_stop();
    downloader_.join();
  }
}

Error App::Open() {
  Result<std::optional<state::State>> loaded = state::Load(statePath_);
  std::optional<state::State> record;
  if (!loaded) {
    log_("state unreadable, starting fresh: " + loaded.error().message());
  } else {
    record = std::move(*loaded);
  }
  if (!record) record = state::New(clock_());
  Saving saving;
  {
    MutexLock lock(mu_);
    st_ = std::move(*record);
    // Written at once, also when just loaded: a corrupt file is replaced now, and a loaded one
    // takes the canonical form.
    saving = toSave();
  }
  return save(saving);
}

App::Saving App::toSave() { return Saving{st_, ++version_}; }

Error App::save(const Saving& saving) {
  MutexLock lock(saveMu_);
  // A newer record (which holds this one's changes) is on disk already.
  if (saving.version <= savedVersion_) return Error();
  Error err = state::Save(statePath_, saving.record);
  if (!err) savedVersion_ = saving.version;
  return err;
}

Error App::with(const Change& change, uint64_t* needsPass) {
  Error err;
  Saving saving;
  {
    MutexLock lock(mu_);
    err = change(st_, now());
    if (needsPass != nullptr) *needsPass = ++changes_;
    saving = toSave();
  }
  Error saved = save(saving);
  return err ? err : saved;
}

App::Attempt App::tryPassword(std::string_view password) {
  Attempt a;
  bool allowed = false;
  {
    MutexLock lock(mu_);
    a.secret = unlock::SecretOf(st_);
    allowed = unlock::PasswordCheckAllowed(st_, now());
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
        if (tried && (!a.checked || !unlock::PasswordCheckAllowed(s, t))) {
          Error refused = change(s, unlock::Proof{.Supplied = true}, t);
          if (refused.message() == unlock::kWrongPassword ||
              refused.message() == unlock::kNeedPassword) {
            return Error(std::string(unlock::kTryLater));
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
  if (r.Updated()) log_("blocking updated");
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
  Saving saving;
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
    saving = toSave();
  }
  // A failed save is tried again with the next pass; the log hears of each new reason once.
  Error saved = save(saving);
  {
    MutexLock lock(saveMu_);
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
  if (report.OverridesRemoved > 0) {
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
  if (before.WaitUntil > 0 && waitEndNoted_ != before.WaitUntil &&
      std::max(clock_(), before.LastSeen) >= before.WaitUntil) {
    waitEndNoted_ = before.WaitUntil;
    note("wait_finished", "", "the 24-hour wait is over");
  }
}

void App::note(std::string kind, std::string detail, std::string_view logLine) {
  Event e{clock_(), std::move(kind), std::move(detail)};
  {
    MutexLock lock(eventsMu_);
    events_.push_front(std::move(e));
    if (events_.size() > kEventsKept) events_.pop_back();
    ++eventCount_;
  }
  log_(logLine);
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
  std::vector<std::string> names;
  for (engine::Closed& c : engine::EnforceApps(sys_, copy)) {
    // What named it, when not its own name: the page shows it as the log does.
    std::string what = c.Why.empty() ? c.Name : c.Name + " (" + c.Why + ")";
    note("closed", what, "closed " + what);
    names.push_back(std::move(c.Name));
  }
  return names;
}

Error App::claimDownload() {
  MutexLock lock(mu_);
  if (downloading_) return Error("a download is already running");
  downloading_ = true;
  lastSitesTry_ = now();
  return Error();
}

void App::downloadIfDue() {
  {
    MutexLock lock(mu_);
    int64_t t = now();
    // Written as "then < now - span": the times come from a file that may have been edited, and
    // "now - then" could overflow.
    bool due = st_.RemoteFetchedAt < t - kRefreshAfterSuccessMs &&
               lastSitesTry_ < t - kRetryAfterFailureMs;
    if (!due || downloading_) return;
    // Decided and recorded under one lock: whoever comes next sees the download running.
    downloading_ = true;
    lastSitesTry_ = t;
  }
  std::lock_guard lock(threadMu_);
  // The previous download has freed its slot, so its thread is ending (or has ended).
  if (downloader_.joinable()) downloader_.join();
  try {
    downloader_ = std::jthread([this](std::stop_token stop) {
      // Logged once per attempt (not when the App gave it up); its sites take effect with the
      // next pass.
      Error err = download(stop);
      if (err && !stop.stop_requested()) log_("remote list: " + err.message());
    });
  } catch (const std::system_error& e) {
    MutexLock record(mu_);
    downloading_ = false;
    log_(std::string("remote list: start download: ") + e.what());
  }
}

Error App::RefreshSites() {
  if (Error err = claimDownload()) return err;
  return download(std::stop_token());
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
  {
    MutexLock lock(mu_);
    downloading_ = false;
  }
  downloadDone_.notify_all();
  return err;
}

void App::WaitForDownload() {
  MutexLock lock(mu_);
  downloadDone_.wait(mu_, [this]() REQUIRES(mu_) { return !downloading_; });
}

}  // namespace keldrin::app
