// The user's actions and the status record: each change runs through `with`; some are followed
// by a pass or a program watch so that they take effect at once.
#include <algorithm>

#include "app/app.h"
#include "sites/sites.h"
#include "state/unlock.h"

namespace keldrin::app {

Error App::TurnOn() {
  Error err = with([](state::State& s, int64_t) {
    unlock::TurnOn(s);
    return Error();
  });
  Tick();
  return err;
}

Error App::TurnOff(std::string_view password) {
  Error err = with([&](state::State& s, int64_t t) { return unlock::TurnOff(s, password, t); });
  if (!err) Tick();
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
  return with(
      [&](state::State& s, int64_t) { return unlock::SetPassword(s, oldPassword, newPassword); });
}

Error App::RemovePassword(std::string_view password) {
  return with([&](state::State& s, int64_t t) { return unlock::RemovePassword(s, password, t); });
}

Error App::AddSite(std::string_view site) {
  std::string normalized = sites::Normalize(site);
  // Refused before the lock: a text that is no site changes and saves nothing.
  if (normalized.empty()) return Error(std::string(kBadSite));
  Error err = with([&](state::State& s, int64_t) {
    std::vector<std::string> added = {normalized};
    s.CustomSites = std::make_shared<const std::vector<std::string>>(
        sites::Merge({state::Sites(s.CustomSites), added}));
    return Error();
  });
  Tick();
  return err;
}

Error App::RemoveSite(std::string_view site, std::string_view password) {
  std::string normalized = sites::Normalize(site);
  Error err = with([&](state::State& s, int64_t t) {
    // Asked first, so that the answer tells nothing about the list without the password.
    if (!unlock::CanLoosen(s, password, t)) return Error(std::string(unlock::kNeedPassword));
    std::vector<std::string> kept;
    for (const std::string& custom : state::Sites(s.CustomSites)) {
      if (custom != normalized) kept.push_back(custom);
    }
    if (kept.size() == state::Sites(s.CustomSites).size()) {
      return Error(std::string(kNotCustom));
    }
    s.CustomSites =
        kept.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(kept));
    return Error();
  });
  if (!err) Tick();
  return err;
}

Error App::AllowApps(std::string_view password) {
  return with([&](state::State& s, int64_t t) {
    if (!unlock::CanLoosen(s, password, t)) return Error(std::string(unlock::kNeedPassword));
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
  MutexLock lock(mu_);
  engine::Report report = engine_.Remove(sys_, st_);
  save();  // the uninstaller deletes the file next; a failed save changes nothing
  return report;
}

app::Status App::Status() {
  MutexLock lock(mu_);
  int64_t t = now();
  app::Status out;
  out.Version = std::string(kVersion);
  out.Active = engine::ShouldBlock(st_);
  out.ProtectionOn = st_.ProtectionOn;
  out.HasPassword = unlock::HasPassword(st_);
  out.Waiting = unlock::Waiting(st_, t);
  out.WaitMinutes = unlock::WaitMinutesLeft(st_, t);
  out.WaitDone = unlock::WaitDone(st_, t);
  out.CustomSites = st_.CustomSites;
  // From the pass's cache while the lists are unchanged: the page polls this.
  out.BlockedCount = engine_.SitesOf(st_)->size();
  out.AppsBlocked = !st_.AppsAllowed;
  return out;
}

}  // namespace keldrin::app
