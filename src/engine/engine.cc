#include "engine/engine.h"

#include <utility>

#include "engine/safe_search.h"
#include "sites/safe_search_targets.h"

namespace keldrin::engine {
namespace {

// A hosts phase reads and writes at most this often in one pass: once, and once more when the
// file changed in between.
constexpr int kHostsRounds = 2;
constexpr char kKeptChanging[] =
    "the file changed again while it was being written; trying again at the next pass";

constexpr char kUnended[] =
    "hosts: a Keldrin section had no end marker (missing or edited): only its own lines were "
    "taken out, every other line after its begin marker was kept";

// Every name a safe-search line of a section may map: in a section whose end marker is lost,
// those lines are recognisably ours whatever address they give.
const std::vector<std::string>& safeSearchNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const sites::SafeSearchTarget& t : sites::SafeSearchTargets()) {
      all.insert(all.end(), t.Hosts.begin(), t.Hosts.end());
    }
    return all;
  }();
  return names;
}

}  // namespace

sites::SiteList Sites(const state::SiteListPtr& remote, const state::SiteListPtr& custom) {
  sites::SiteList defaults = sites::Default();
  return sites::Merge({defaults, state::Sites(remote), state::Sites(custom)});
}

std::shared_ptr<const sites::SiteList> Engine::SitesOf(const state::State& s) {
  // The lists are replaced, never changed in place, so the same lists mean the same sites.
  if (!sites_ || remoteKey_ != s.RemoteSites || customKey_ != s.CustomSites) {
    remoteKey_ = s.RemoteSites;
    customKey_ = s.CustomSites;
    sites_ = std::make_shared<const sites::SiteList>(Sites(s.RemoteSites, s.CustomSites));
    entriesKnown_ = false;
  }
  return sites_;
}

const ListEntries& Engine::entriesOf(const state::State& s) {
  SitesOf(s);
  if (!entriesKnown_) {
    entries_ = Entries(sites::Default(), sites::Merge({state::Sites(s.CustomSites)}),
                       sites::Merge({state::Sites(s.RemoteSites)}));
    listsHash_.clear();
    entriesKnown_ = true;
  }
  // Empty only when hashing failed (the crypto library could not allocate): try again.
  if (listsHash_.empty()) listsHash_ = listsHashOf(entries_);
  return entries_;
}

Report Engine::Apply(os::System& sys, state::State& s) {
  if (!ShouldBlock(s)) {
    Report r = Remove(sys, s);
    r.Active = false;
    return r;
  }
  Report r;
  r.Active = true;
  std::shared_ptr<const sites::SiteList> list = SitesOf(s);
  hostsPhase(sys, s, list, r);
  policyPhase(sys, s, r);
  const ListEntries& entries = entriesOf(s);
  listPhase(sys, s, entries, listsHash_, r);
  r.ListLeftOut = entries.LeftOut;
  r.HostsOnly = entries.HostsOnly;
  if (entries.LeftOut > 0 && announcedHash_ != listsHash_) {
    // The browsers would drop these without a word; the log says so once per change.
    r.Errors.push_back("browser list full: " + std::to_string(entries.LeftOut) + " sites left out");
    announcedHash_ = listsHash_;
  }
  return r;
}

bool Engine::isSettled(std::string_view text) const {
  if (!settled_) return false;
  if (!settledWithSection_) return text == settledHead_;
  return text.size() == settledHead_.size() + section_.size() && text.starts_with(settledHead_) &&
         text.ends_with(section_);
}

void Engine::hostsPhase(os::System& sys, state::State& s,
                        const std::shared_ptr<const sites::SiteList>& list, Report& r) {
  // The mappings come first: they may resolve names, also when the read then fails.
  std::vector<hosts::Mapping> mappings = safeMappings(sys, s, &r.Warnings);
  if (sectionSites_ != list || sectionMappings_ != mappings) {
    section_ = hosts::Section(sites::HostsNames(*list), mappings);
    sectionSites_ = list;
    sectionMappings_ = std::move(mappings);
    settled_ = false;
  }

  // The file may change between the read and the write (the user saving it, a tool adding a
  // line): the write then leaves it alone, and the phase runs once more on what it holds now.
  for (int round = 0; round < kHostsRounds; ++round) {
    Result<std::string> read = sys.ReadHosts();
    if (!read) {
      r.Errors.push_back("read hosts: " + read.error().message());
      return;
    }
    if (isSettled(*read)) return;

    const sites::SiteList& sites = *list;
    std::string text = *read;
    std::vector<std::string> overrides = hosts::Overrides(
        text, [&sites](std::string_view host) { return sites::IsBlocked(host, sites); });
    r.OverridesRemoved = static_cast<int>(overrides.size());
    if (!overrides.empty()) text = hosts::RemoveLines(text, overrides);
    if (!hosts::HasSection(text, section_)) {
      text = hosts::Apply(text, section_, safeSearchNames());
    }

    if (text == *read) {
      // Nothing to change (so no overriding line either): remember the text, so that reading it
      // again costs one comparison.
      settled_ = true;
      settledWithSection_ = text.ends_with(section_);
      settledHead_ = settledWithSection_ ? text.substr(0, text.size() - section_.size()) : text;
      return;
    }
    if (writeHosts(sys, text, *read, r)) return;
  }
  r.Errors.push_back(std::string("write hosts: ") + kKeptChanging);
}

bool Engine::writeHosts(os::System& sys, std::string_view text, std::string_view read, Report& r) {
  Result<os::HostsWrite> wrote = sys.WriteHosts(text, read);
  if (!wrote) {
    r.Errors.push_back("write hosts: " + wrote.error().message());
    return true;
  }
  if (*wrote == os::HostsWrite::kChanged) return false;
  // Said once, by the pass that mends it: the section written now has its end marker.
  if (hosts::HasUnendedSection(read)) r.Errors.push_back(kUnended);
  r.HostsChanged = true;
  sys.FlushDNS();
  return true;
}

Report Engine::Remove(os::System& sys, state::State& s) {
  Report r;
  removeHostsPhase(sys, r);
  restorePhase(sys, s, r);
  listRemovalPhase(sys, s, r);
  return r;
}

void Engine::removeHostsPhase(os::System& sys, Report& r) {
  for (int round = 0; round < kHostsRounds; ++round) {
    Result<std::string> read = sys.ReadHosts();
    if (!read) {
      r.Errors.push_back("read hosts: " + read.error().message());
      return;
    }
    // Without a begin marker the file is never rewritten, whatever Strip would make of it.
    if (read->find(hosts::kBeginMarker) == std::string::npos) return;
    std::string stripped = hosts::Strip(*read, safeSearchNames());
    if (stripped == *read) return;
    if (writeHosts(sys, stripped, *read, r)) {
      if (r.HostsChanged) r.Restored = true;
      return;
    }
  }
  r.Errors.push_back(std::string("write hosts: ") + kKeptChanging);
}

}  // namespace keldrin::engine
