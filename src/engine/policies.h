// Browser policies and URL block lists: the fixed policy tables, the list builders, and the four
// registry phases of a pass. The phases run inside the engine's pass, under the App lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report.h"
#include "os/system.h"
#include "sites/sites.h"
#include "state/state.h"

namespace keldrin::engine {

// One registry key that holds a URL block list; item i is the text value os::ItemName(i).
struct List {
  std::string Path;
  std::vector<std::string> Items;
  friend bool operator==(const List&, const List&) = default;
};

// The host whose short-video section the lists block on top of the sites.
inline constexpr std::string_view kShortsHost = "youtube.com";

// The 28 policy values, in table order.
std::vector<os::Value> Values();
// The Chromium-family list entries: the sites themselves.
std::vector<std::string> BrowserPatterns(std::span<const std::string> sites);
// The Firefox list entries: "*://site/*" and "*://*.site/*" for each site.
std::vector<std::string> FirefoxPatterns(std::span<const std::string> sites);
// The six Chromium-family lists and the Firefox list.
std::vector<List> Lists(std::span<const std::string> browser, std::span<const std::string> firefox);

// Whether the value read (cur) already is the wanted value v.
bool same(const os::Value& v, const os::RegValue& cur);
// 16 hex digits identifying the lists.
std::string listsHash(std::span<const List> lists);
// Whether the first item of every non-empty list is still in place.
bool listsPresent(os::System& sys, std::span<const List> lists);
// listsHash of the lists built from the site list.
std::string listsHashOf(const sites::SiteList& sites);

// Phases of Apply: enforce every policy value; write the lists when `hash` (listsHashOf(sites),
// which the caller may have cached) differs from the state's or a list went missing.
void policyPhase(os::System& sys, state::State& s, Report& r);
void listPhase(os::System& sys, state::State& s, const sites::SiteList& sites,
               std::string_view hash, Report& r);
// Phases of Remove: put back every saved value; delete the lists when some were written.
void restorePhase(os::System& sys, state::State& s, Report& r);
void listRemovalPhase(os::System& sys, state::State& s, Report& r);

}  // namespace keldrin::engine
