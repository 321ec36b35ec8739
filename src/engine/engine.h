// One enforcement pass: brings the hosts file, the policy values and the URL lists into line
// with the state, or takes them all out when protection is off.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/policies.h"
#include "engine/report.h"
#include "hosts/hosts_section.h"
#include "os/system.h"
#include "sites/sites.h"
#include "state/state.h"

namespace keldrin::engine {

inline bool ShouldBlock(const state::State& s) { return s.ProtectionOn; }

// The full site list: the built-in sites, the remote list and the user's own, merged.
sites::SiteList Sites(const state::SiteListPtr& remote, const state::SiteListPtr& custom);

// Runs passes, keeping what it derived from unchanged inputs (the merged site list, the list
// hash, the last hosts text known to need no change) so that a steady pass is one read of the
// hosts file, one comparison and the registry reads. Not thread-safe: passes run one at a time.
class Engine {
 public:
  Report Apply(os::System& sys, state::State& s);
  Report Remove(os::System& sys, state::State& s);

  // Sites(s), from the cache when the state's lists did not change.
  std::shared_ptr<const sites::SiteList> SitesOf(const state::State& s);

 private:
  void hostsPhase(os::System& sys, state::State& s,
                  const std::shared_ptr<const sites::SiteList>& list, Report& r);
  void removeHostsPhase(os::System& sys, Report& r);
  // Writes `text` over the `read` one. False when the file changed since it was read (nothing
  // written, nothing reported); true when done, the outcome in the report.
  bool writeHosts(os::System& sys, std::string_view text, std::string_view read, Report& r);

  // The URL list entries for the state's lists, and their hash, from the cache when the lists
  // did not change.
  const ListEntries& entriesOf(const state::State& s);

  // The merged site list, the URL list entries and their hash, for these two lists (held so
  // that their addresses cannot be reused by other lists while they key the cache).
  state::SiteListPtr remoteKey_;
  state::SiteListPtr customKey_;
  std::shared_ptr<const sites::SiteList> sites_;
  bool entriesKnown_ = false;
  ListEntries entries_;
  std::string listsHash_;
  // The hash of the last lists whose left-out entries were logged: once per change of the lists.
  std::string announcedHash_;

  // The wanted section for these sites and mappings.
  std::shared_ptr<const sites::SiteList> sectionSites_;
  std::vector<hosts::Mapping> sectionMappings_;
  std::string section_;

  // The last hosts text read that needed no change with section_: settledHead_, followed by
  // section_ when settledWithSection_ (the usual layout, kept without a second copy of the
  // section). Reading that text again means there is nothing to do.
  bool settled_ = false;
  bool settledWithSection_ = false;
  std::string settledHead_;
  bool isSettled(std::string_view text) const;
};

}  // namespace keldrin::engine
