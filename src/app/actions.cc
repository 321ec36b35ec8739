// The user's actions and the status record: each change runs through `with`; some are followed
// by a pass or a program watch so that they take effect at once.
#include <algorithm>
#include <limits>

#include "app/app.h"
#include "os/sandbox.h"
#include "sites/sites.h"
#include "state/unlock.h"

namespace keldrin::app {

Error App::TurnOn() {
  uint64_t change = 0;
  Error err = with(
      [](state::State& s, int64_t) {
        unlock::TurnOn(s);
        return Error();
      },
      &change);
  passIncluding(change);
  return err;
}

Error App::TurnOff(std::string_view password) {
  uint64_t change = 0;
  bool wasOn = false;
  Error err = withProof(
      password,
      [&wasOn](state::State& s, const unlock::Proof& proof, int64_t) {
        wasOn = s.ProtectionOn;
        return unlock::TurnOff(s, proof);
      },
      &change);
  // Worth seeing afterwards for whoever keeps the password, like a wrong one.
  if (!err && wasOn) note("protection_off", "", "protection turned off");
  if (!err) passIncluding(change);
  return err;
}

Error App::StartWait() {
  bool started = false;
  Error err = with([&started](state::State& s, int64_t t) {
    if (!unlock::HasPassword(s)) return Error(std::string(kNoPassword));
    started = s.WaitUntil == 0;
    unlock::StartWait(s, t);
    return Error();
  });
  if (started) note("wait_started", "", "the 24-hour wait started");
  return err;
}

void App::NoteUninstallRefused() {
  bool guarded = false;
  {
    MutexLock lock(mu_);
    now();
    guarded = unlock::Guarded(st_);
  }
  if (guarded) {
    note("uninstall_refused", "",
         "keldrin uninstall was refused: protection is on with a password");
  }
}

Error App::CancelWait() {
  return with([](state::State& s, int64_t) {
    unlock::CancelWait(s);
    return Error();
  });
}

Error App::SetPassword(std::string_view oldPassword, std::string_view newPassword) {
  for (;;) {
    const Attempt old = tryPassword(oldPassword);
    // Both hashes outside the lock; the new one only when the old password allows a change.
    Result<unlock::Secret> fresh = unlock::WrongPassword();
    if (old.secret.Hash.empty() || old.secret.Salt.empty() || old.proof.Matches) {
      fresh = unlock::NewSecret(newPassword);
    }
    std::optional<Error> err = commit(
        old,
        [&fresh](state::State& s, const unlock::Proof& proof, int64_t) {
          return unlock::SetPassword(s, proof, fresh);
        },
        nullptr);
    if (err) return *err;
  }
}

Error App::RemovePassword(std::string_view password) {
  return withProof(password, [](state::State& s, const unlock::Proof& proof, int64_t) {
    return unlock::RemovePassword(s, proof);
  });
}

std::string_view RefusalCode(const sites::Checked& checked) {
  switch (checked.refusal) {
    case sites::Refusal::kNone:
      return sites::BuiltInFor(checked.site).site.empty() ? std::string_view() : kBuiltIn;
    case sites::Refusal::kNotASite:
      return kBadSite;
    case sites::Refusal::kIpAddress:
      return kIpAddress;
    case sites::Refusal::kLocalName:
      return kLocalName;
    case sites::Refusal::kOwnAddress:
      return kOwnAddress;
    case sites::Refusal::kNeverBlock:
      return kNeverBlocked;
  }
  return kBadSite;
}

Error App::AddSite(std::string_view site) {
  sites::Checked checked = sites::Check(site);
  // Refused before the lock: a text that is no site, or one the built-in list blocks already,
  // changes and saves nothing.
  if (std::string_view code = RefusalCode(checked); !code.empty()) {
    // The page explains these two further: what keeps the site reachable, or where it is listed.
    ErrorCode kind = checked.refusal == sites::Refusal::kNeverBlock ? ErrorCode::kNeverBlocked
                     : checked.refusal == sites::Refusal::kNone     ? ErrorCode::kBuiltIn
                                                                    : ErrorCode::kNone;
    return Error(kind, std::string(code));
  }
  std::string normalized = std::move(checked.site);
  uint64_t change = 0;
  Error err = with(
      [&](state::State& s, int64_t) {
        const std::vector<std::string>& custom = state::Sites(s.CustomSites);
        if (custom.size() >= kMaxCustomSites && !std::ranges::binary_search(custom, normalized)) {
          return Error(std::string(kTooManySites));
        }
        std::vector<std::string> added = {normalized};
        s.CustomSites = std::make_shared<const std::vector<std::string>>(
            sites::Merge({state::Sites(s.CustomSites), added}));
        return Error();
      },
      &change);
  passIncluding(change);
  return err;
}

Error App::RemoveSite(std::string_view site, std::string_view password) {
  std::string normalized = sites::Normalize(site);
  uint64_t change = 0;
  Error err = withProof(
      password,
      [&](state::State& s, const unlock::Proof& proof, int64_t) {
        // Asked first, so that the answer tells nothing about the list without the password.
        if (!unlock::CanLoosen(s, proof)) return unlock::NeedPassword();
        std::vector<std::string> kept;
        for (const std::string& custom : state::Sites(s.CustomSites)) {
          if (custom != normalized) kept.push_back(custom);
        }
        if (kept.size() == state::Sites(s.CustomSites).size()) {
          return Error(std::string(kNotCustom));
        }
        s.CustomSites = kept.empty()
                            ? nullptr
                            : std::make_shared<const std::vector<std::string>>(std::move(kept));
        return Error();
      },
      &change);
  if (!err) passIncluding(change);
  return err;
}

Error App::AllowApps(std::string_view password) {
  return withProof(password, [](state::State& s, const unlock::Proof& proof, int64_t) {
    if (!unlock::CanLoosen(s, proof)) return unlock::NeedPassword();
    s.AppsAllowed = true;
    return Error();
  });
}

Error App::BlockApps() {
  Error err = with([](state::State& s, int64_t) {
    s.AppsAllowed = false;
    return Error();
  });
  EnforceApps();
  return err;
}

engine::Report App::RemoveAll() {
  MutexLock lock(passMu_);
  return pass(/*removeAll=*/true);
}

app::Lists App::Lists() {
  MutexLock lock(mu_);
  return {st_.CustomSites, st_.RemoteSites, st_.RemoteSites ? st_.RemoteFetchedAt : 0, hostsOnly_};
}

Verdict App::Explain(std::string_view name) {
  sites::Checked checked = sites::Check(name);
  Verdict v;
  if (checked.refusal != sites::Refusal::kNone) {
    v.name = std::string(name);
    v.why = RefusalCode(checked);
    v.keeps = checked.neverBlock;
    v.reason = checked.why;
    return v;
  }
  v.name = std::move(checked.site);
  if (sites::BuiltIn b = sites::BuiltInFor(v.name); !b.site.empty()) {
    v.why = "built_in";
    v.category = b.category;
    v.site = std::string(b.site);
    return v;
  }
  app::Lists lists = Lists();
  for (auto [list, why] : {std::pair{lists.Custom, "custom"}, {lists.Remote, "remote"}}) {
    if (std::string_view site = sites::Blocker(v.name, state::Sites(list)); !site.empty()) {
      v.why = why;
      v.site = std::string(site);
      return v;
    }
  }
  v.why = "not_blocked";
  return v;
}

app::Status App::Status() {
  app::Status out;
  {
    MutexLock lock(eventsMu_);
    out.EventCount = eventCount_;
  }
  out.Sandbox = !os::SandboxRoot().empty();
  state::SiteListPtr remote;
  {
    MutexLock lock(mu_);
    now();
    out.Version = std::string(kVersion);
    out.Active = engine::ShouldBlock(st_);
    out.ProtectionOn = st_.ProtectionOn;
    out.HasPassword = unlock::HasPassword(st_);
    out.Waiting = unlock::Waiting(st_);
    out.WaitMinutes = unlock::WaitMinutesLeft(st_);
    out.WaitDone = unlock::WaitDone(st_);
    // An estimate on the wall clock as it reads now, set or not: the page shows it in the
    // user's own time.
    if (out.Waiting) {
      const int64_t wall = clock_();
      const int64_t left = unlock::WaitLeftMs(st_);
      out.WaitEnds = wall > 0 && left > std::numeric_limits<int64_t>::max() - wall
                         ? std::numeric_limits<int64_t>::max()
                         : std::max<int64_t>(1, wall + left);
    }
    out.WaitTimeChecked = unlock::WaitTimeChecked(st_);
    out.CustomSites = st_.CustomSites;
    out.AppsBlocked = !st_.AppsAllowed;
    out.PasswordWaitSeconds = unlock::PasswordWaitSeconds(st_);
    out.RemoteLeftOut = st_.RemoteLeftOut;
    out.Health = health_;
    out.BrowserListLeftOut = browserListLeftOut_;
    // Counted by the last pass while the lists are unchanged: the page polls this.
    if (counted_ && countedRemote_ == st_.RemoteSites && countedCustom_ == st_.CustomSites) {
      out.BlockedCount = blockedCount_;
      return out;
    }
    remote = st_.RemoteSites;
  }
  // The lists changed and their pass has not run yet: count without the lock, once.
  out.BlockedCount = engine::Sites(remote, out.CustomSites).size();
  MutexLock lock(mu_);
  if (st_.RemoteSites == remote && st_.CustomSites == out.CustomSites) {
    countedRemote_ = remote;
    countedCustom_ = out.CustomSites;
    blockedCount_ = out.BlockedCount;
    counted_ = true;
  }
  return out;
}

}  // namespace keldrin::app
