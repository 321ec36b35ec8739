#include "engine/engine.h"

#include <utility>

#include "engine/safe_search.h"

namespace keldrin::engine {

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
    entries_ = Entries(sites::Merge({state::Sites(s.CustomSites)}), sites::Default(),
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
  std::vector<hosts::Mapping> mappings = safeMappings(sys, s);
  if (sectionSites_ != list || sectionMappings_ != mappings) {
    section_ = hosts::Section(sites::HostsNames(*list), mappings);
    sectionSites_ = list;
    sectionMappings_ = std::move(mappings);
    settled_ = false;
  }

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
  if (!overrides.empty()) {
    text = hosts::RemoveLines(text, overrides);
    r.OverridesRemoved = static_cast<int>(overrides.size());
  }
  if (!hosts::HasSection(text, section_)) text = hosts::Apply(text, section_);

  if (text == *read) {
    // Nothing to change (so no overriding line either): remember the text, so that reading it
    // again costs one comparison.
    settled_ = true;
    settledWithSection_ = text.ends_with(section_);
    settledHead_ = settledWithSection_ ? text.substr(0, text.size() - section_.size()) : text;
    return;
  }
  if (Error err = sys.WriteHosts(text)) {
    r.Errors.push_back("write hosts: " + err.message());
    return;
  }
  r.HostsChanged = true;
  sys.FlushDNS();
}

Report Engine::Remove(os::System& sys, state::State& s) {
  Report r;
  if (Result<std::string> read = sys.ReadHosts(); !read) {
    r.Errors.push_back("read hosts: " + read.error().message());
  } else if (read->find(hosts::kBeginMarker) != std::string::npos) {
    // Without a begin marker the file is never rewritten, whatever Strip would make of it.
    std::string stripped = hosts::Strip(*read);
    if (stripped != *read) {
      if (Error err = sys.WriteHosts(stripped)) {
        r.Errors.push_back("write hosts: " + err.message());
      } else {
        r.HostsChanged = true;
        r.Restored = true;
        sys.FlushDNS();
      }
    }
  }
  restorePhase(sys, s, r);
  listRemovalPhase(sys, s, r);
  return r;
}

}  // namespace keldrin::engine
