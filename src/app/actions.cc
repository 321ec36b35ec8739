// The user's actions and the status record: each change runs through `with`; some are followed
// by a pass or a program watch so that they take effect at once.
#include <algorithm>

#include "app/app.h"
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
  Error err = withProof(
      password,
      [](state::State& s, const unlock::Proof& proof, int64_t t) {
        return unlock::TurnOff(s, proof, t);
      },
      &change);
  if (!err) passIncluding(change);
  return err;
}

Error App::StartWait() {
  return with([](state::State& s, int64_t t) {
    if (!unlock::HasPassword(s)) return Error(std::string(kNoPassword));
    unlock::StartWait(s, t);
    return Error();
  });
}

Error App::CancelWait() {
  return with([](state::State& s, int64_t) {
    unlock::CancelWait(s);
    return Error();
  });
}

Error App::SetPassword(std::string_view oldPassword, std::string_view newPassword) {
  for (;;) {
    unlock::Secret secret;
    {
      MutexLock lock(mu_);
      secret = unlock::SecretOf(st_);
    }
    // Both hashes outside the lock; the new one only when the old password allows a change.
    const unlock::Proof old = unlock::Prove(secret, oldPassword);
    Result<unlock::Secret> fresh = Fail(std::string(unlock::kWrongPassword));
    if (secret.Hash.empty() || secret.Salt.empty() || old.Matches) {
      fresh = unlock::NewSecret(newPassword);
    }
    bool proved = false;
    Error err = with([&](state::State& s, int64_t) {
      if (unlock::SecretOf(s) != secret) return Error();  // changed meanwhile: again
      proved = true;
      return unlock::SetPassword(s, old, fresh);
    });
    if (proved) return err;
  }
}

Error App::RemovePassword(std::string_view password) {
  return withProof(password, [](state::State& s, const unlock::Proof& proof, int64_t t) {
    return unlock::RemovePassword(s, proof, t);
  });
}

Error App::AddSite(std::string_view site) {
  std::string normalized = sites::Normalize(site);
  // Refused before the lock: a text that is no site changes and saves nothing.
  if (normalized.empty()) return Error(std::string(kBadSite));
  uint64_t change = 0;
  Error err = with(
      [&](state::State& s, int64_t) {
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
      [&](state::State& s, const unlock::Proof& proof, int64_t t) {
        // Asked first, so that the answer tells nothing about the list without the password.
        if (!unlock::CanLoosen(s, proof, t)) return Error(std::string(unlock::kNeedPassword));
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
  return withProof(password, [](state::State& s, const unlock::Proof& proof, int64_t t) {
    if (!unlock::CanLoosen(s, proof, t)) return Error(std::string(unlock::kNeedPassword));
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

app::Status App::Status() {
  app::Status out;
  state::SiteListPtr remote;
  {
    MutexLock lock(mu_);
    int64_t t = now();
    out.Version = std::string(kVersion);
    out.Active = engine::ShouldBlock(st_);
    out.ProtectionOn = st_.ProtectionOn;
    out.HasPassword = unlock::HasPassword(st_);
    out.Waiting = unlock::Waiting(st_, t);
    out.WaitMinutes = unlock::WaitMinutesLeft(st_, t);
    out.WaitDone = unlock::WaitDone(st_, t);
    out.CustomSites = st_.CustomSites;
    out.AppsBlocked = !st_.AppsAllowed;
    out.BrowserListLeftOut = browserListLeftOut_;
    // Counted by the last pass while the lists are unchanged: the page polls this.
    if (counted_ && countedRemote_ == st_.RemoteSites && countedCustom_ == st_.CustomSites) {
      out.BlockedCount = blockedCount_;
      return out;
    }
    remote = st_.RemoteSites;
  }
  // The lists changed and their pass has not run yet: count without the lock.
  out.BlockedCount = engine::Sites(remote, out.CustomSites).size();
  return out;
}

}  // namespace keldrin::app
