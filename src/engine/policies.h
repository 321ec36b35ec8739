// Browser policies and URL block lists: the fixed policy tables, the list builders, and the four
// registry phases of a pass. The phases run inside the engine's pass, under the App lock.
#pragma once

#include <optional>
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

// Chrome, Edge and the rest of the Chromium family honour the first 1,000 entries of a URL block
// list, Firefox the first 1,000 of its website filter; whatever stands after is dropped without
// a word. The lists are cut here instead, in an order that keeps what matters most.
inline constexpr size_t kBrowserListLimit = 1000;

// The policy values, in table order: the 28 of the first table, then the values added since
// (Guest windows, Brave's Tor windows, Firefox's newer private-window policy, then the proxy
// settings of every browser and of Windows, and the Chromium family's ban on proxy extensions).
// New values only ever go at the end.
std::vector<os::Value> Values();

// The Chromium family's ExtensionSettings with extensions that ask for the proxy permission
// blocked, merged into the value read (`cur`): the text to write, or nullopt when `cur` blocks
// them already. What an administrator set there stays; a value that is not a JSON object is
// replaced.
std::optional<std::string> mergedExtensionSettings(const os::RegValue& cur);

// The Chromium-family entry of a site: the site itself, which also covers its sub-domains.
std::string BrowserPattern(std::string_view site);
// The Firefox entry of a site: "*://*.site/*", which Firefox's match patterns apply to the bare
// site as well as to its sub-domains.
std::string FirefoxPattern(std::string_view site);

// The entries of the URL lists, cut at the browsers' limit.
struct ListEntries {
  std::vector<std::string> Browser;    // the Chromium family's entries
  std::vector<std::string> Firefox;    // Firefox's, one for each of Browser's, in the same order
  size_t LeftOut = 0;                  // entries that did not fit
  std::vector<std::string> HostsOnly;  // the user's own sites among them: the hosts file alone
                                       // blocks these
  friend bool operator==(const ListEntries&, const ListEntries&) = default;
};

// The entries in the order the browsers must keep them: the built-in sites, the short-video
// section, the user's own sites, then the remote sites. The built-in ones come first so that no
// number of added sites can push them out (a site added costs nothing to add, and a thousand of
// them would otherwise take the browsers' blocking of everything built in with them). A site that
// an entry before it already covers (itself or a parent domain) takes no entry. Each input is a
// site list (sorted, canonical); `limit` is the number of entries kept.
ListEntries Entries(std::span<const std::string> builtin, std::span<const std::string> custom,
                    std::span<const std::string> remote, size_t limit = kBrowserListLimit);

// The six Chromium-family lists holding `browser`, then the Firefox list holding `firefox`.
std::vector<List> Lists(std::span<const std::string> browser, std::span<const std::string> firefox);

// Whether the value read (cur) already is the wanted value v.
bool same(const os::Value& v, const os::RegValue& cur);
// 16 hex digits identifying the lists.
std::string listsHash(std::span<const List> lists);
// Whether the first item of every non-empty list is still in place.
bool listsPresent(os::System& sys, std::span<const List> lists);
// listsHash of the lists holding the entries.
std::string listsHashOf(const ListEntries& entries);

// Phases of Apply: enforce every policy value (and put back values that an earlier version
// enforced and this one no longer does); write the lists when `hash` (listsHashOf(entries),
// which the caller may have cached) differs from the state's or a list went missing.
void policyPhase(os::System& sys, state::State& s, Report& r);
void listPhase(os::System& sys, state::State& s, const ListEntries& entries, std::string_view hash,
               Report& r);
// Phases of Remove: put back every saved value; delete the lists when some were written.
void restorePhase(os::System& sys, state::State& s, Report& r);
void listRemovalPhase(os::System& sys, state::State& s, Report& r);

}  // namespace keldrin::engine
