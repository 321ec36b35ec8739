#include "engine/policies.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/hex.h"
#include "os/crypto.h"

namespace keldrin::engine {
namespace {

// The Chromium-family browsers read their policies from these keys, in this order. Yandex
// Browser's administrator documentation gives its key as Policies\YandexBrowser (the key once
// written here, Policies\Yandex\YandexBrowser, is read by no browser).
constexpr std::array<std::string_view, 6> kChromiumPaths = {
    R"(SOFTWARE\Policies\Google\Chrome)",
    R"(SOFTWARE\Policies\Microsoft\Edge)",
    R"(SOFTWARE\Policies\BraveSoftware\Brave)",
    R"(SOFTWARE\Policies\Chromium)",
    R"(SOFTWARE\Policies\Vivaldi)",
    R"(SOFTWARE\Policies\YandexBrowser)",
};
constexpr std::string_view kEdgePath = R"(SOFTWARE\Policies\Microsoft\Edge)";
constexpr std::string_view kBravePath = R"(SOFTWARE\Policies\BraveSoftware\Brave)";
constexpr std::string_view kFirefoxPath = R"(SOFTWARE\Policies\Mozilla\Firefox)";
constexpr std::string_view kFirefoxDohPath = R"(SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS)";
constexpr std::string_view kFirefoxBlockPath =
    R"(SOFTWARE\Policies\Mozilla\Firefox\WebsiteFilter\Block)";
constexpr std::string_view kFirefoxProxyPath = R"(SOFTWARE\Policies\Mozilla\Firefox\Proxy)";
constexpr std::string_view kInternetSettingsPath =
    R"(SOFTWARE\Policies\Microsoft\Windows\CurrentVersion\Internet Settings)";

// The Chromium family's dictionary policies are JSON text in the registry. Written compact, as
// the Linux adapter gives them back.
constexpr std::string_view kSystemProxy = R"({"ProxyMode":"system"})";
constexpr std::string_view kProxyPermission = "proxy";
constexpr std::string_view kNoProxyExtensions = R"({"*":{"blocked_permissions":["proxy"]}})";

// List keys that earlier versions wrote and this one no longer does: taken out whenever the
// lists are written or removed.
constexpr std::array<std::string_view, 1> kRetiredListPaths = {
    R"(SOFTWARE\Policies\Yandex\YandexBrowser\URLBlocklist)",
};

os::Value text(std::string_view path, std::string_view name, std::string_view str) {
  return os::Value{.Path = std::string(path),
                   .Name = std::string(name),
                   .Kind = os::ValueKind::kString,
                   .Str = std::string(str)};
}

os::Value number(std::string_view path, std::string_view name, uint32_t num) {
  return os::Value{.Path = std::string(path),
                   .Name = std::string(name),
                   .Kind = os::ValueKind::kNumber,
                   .Num = num};
}

// Puts back the saved value at `it` and drops its entry, or reports why not (keeping the entry
// for a later attempt). Returns the next entry.
std::map<std::string, state::SavedValue>::iterator restoreEntry(
    os::System& sys, state::State& s, std::map<std::string, state::SavedValue>::iterator it,
    Report& r) {
  const std::string& key = it->first;
  size_t slash = key.rfind('\\');
  // Only a hand-edited state file can hold a key without a value name. There is nothing sound
  // to put back, and keeping the entry would repeat the error on every pass forever.
  if (slash == std::string::npos || slash + 1 == key.size()) {
    r.Errors.push_back("restore " + key + ": no value name");
    return s.SavedPolicies.erase(it);
  }
  std::string_view path = std::string_view(key).substr(0, slash);
  std::string_view name = std::string_view(key).substr(slash + 1);
  if (Error err = sys.RestoreValue(path, name, it->second)) {
    // The entry stays so that the next attempt tries again.
    r.Errors.push_back("restore " + key + ": " + err.message());
    return std::next(it);
  }
  r.Restored = true;
  return s.SavedPolicies.erase(it);
}

// Deletes the list keys that earlier versions wrote; false when one could not be deleted.
bool deleteRetiredLists(os::System& sys, Report& r) {
  bool ok = true;
  for (std::string_view path : kRetiredListPaths) {
    if (Error err = sys.DeleteKey(path)) {
      r.Errors.push_back("delete " + std::string(path) + ": " + err.message());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

std::vector<os::Value> Values() {
  std::vector<os::Value> out;
  out.reserve(kChromiumPaths.size() * 5 + 6);
  for (std::string_view path : kChromiumPaths) {
    out.push_back(text(path, "DnsOverHttpsMode", "off"));
    out.push_back(number(path, "ForceGoogleSafeSearch", 1));
    // 2 is the strict restricted mode; 1 would only be moderate.
    out.push_back(number(path, "ForceYouTubeRestrict", 2));
    // Edge names its private windows differently; the rest share Chrome's policy name.
    out.push_back(number(
        path, path == kEdgePath ? "InPrivateModeAvailability" : "IncognitoModeAvailability", 1));
  }
  out.push_back(number(kEdgePath, "ForceBingSafeSearch", 2));
  out.push_back(number(kFirefoxDohPath, "Enabled", 0));
  out.push_back(number(kFirefoxDohPath, "Locked", 1));
  // Firefox before 130 (and ESR before 128.3) knows only this one.
  out.push_back(number(kFirefoxPath, "DisablePrivateBrowsing", 1));

  // Added after the first 28: saved values are remembered by key, so the order above stays.
  // A Guest window is a private window under another name.
  for (std::string_view path : kChromiumPaths) {
    out.push_back(number(path, "BrowserGuestModeEnabled", 0));
  }
  // Brave's private windows with Tor reach sites past the hosts file and the lists.
  out.push_back(number(kBravePath, "TorDisabled", 1));
  // Newer Firefox versions read this instead of DisablePrivateBrowsing; 1 is "unavailable".
  out.push_back(number(kFirefoxPath, "PrivateBrowsingModeAvailability", 1));

  // Proxies, which reach any site past the hosts file. With the proxy settings set by policy the
  // Chromium family ignores the command line's proxy flags and its settings page's, and takes the
  // system's settings, which only administrators change once they are machine-wide (below).
  for (std::string_view path : kChromiumPaths) {
    out.push_back(text(path, "ProxySettings", kSystemProxy));
  }
  // Extensions that ask for the right to set the proxy are not loaded. Merged into what an
  // administrator set there already (see mergedExtensionSettings): this is the value to write
  // where there is none.
  for (std::string_view path : kChromiumPaths) {
    out.push_back(text(path, "ExtensionSettings", kNoProxyExtensions));
  }
  out.push_back(text(kFirefoxProxyPath, "Mode", "system"));
  out.push_back(number(kFirefoxProxyPath, "Locked", 1));
  // Windows keeps proxy settings per user unless this says otherwise: 0 makes them the machine's.
  out.push_back(number(kInternetSettingsPath, "ProxySettingsPerUser", 0));
  return out;
}

std::optional<std::string> mergedExtensionSettings(const os::RegValue& cur) {
  using Json = nlohmann::ordered_json;
  const std::string proxy(kProxyPermission);
  // nlohmann throws only when it cannot allocate; our value then stands alone.
  try {
    // Anything but a JSON object of settings is replaced: the browsers could not read it either.
    Json root;
    if (cur.Existed && cur.Kind == os::ValueKind::kString) {
      root = Json::parse(cur.Str, nullptr, /*allow_exceptions=*/false);
    }
    if (!root.is_object()) return std::string(kNoProxyExtensions);
    // The settings for all extensions ("*"), and those of every extension that names its own
    // blocked permissions: an extension's own list takes the place of the one for all.
    bool changed = false;
    auto block = [&](Json& settings) {
      if (!settings.is_object()) {
        settings = Json::object();
        changed = true;
      }
      Json& blocked = settings["blocked_permissions"];
      if (!blocked.is_array()) {
        blocked = Json::array();
        changed = true;
      }
      for (const Json& p : blocked) {
        if (p == proxy) return;
      }
      blocked.push_back(proxy);
      changed = true;
    };
    if (!root.contains("*")) changed = true;
    block(root["*"]);
    for (auto& [id, settings] : root.items()) {
      if (id != "*" && settings.is_object() && settings.contains("blocked_permissions")) {
        block(settings);
      }
    }
    if (!changed) return std::nullopt;
    return root.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(kNoProxyExtensions);
  }
}

std::string BrowserPattern(std::string_view site) { return std::string(site); }

std::string FirefoxPattern(std::string_view site) { return "*://*." + std::string(site) + "/*"; }

ListEntries Entries(std::span<const std::string> builtin, std::span<const std::string> custom,
                    std::span<const std::string> remote, size_t limit) {
  ListEntries out;
  const size_t total = builtin.size() + 1 + custom.size() + remote.size();
  out.Browser.reserve(std::min(limit, total));
  out.Firefox.reserve(std::min(limit, total));

  // Adds an entry; false when it did not fit.
  auto add = [&](std::string browser, std::string firefox) {
    if (out.Browser.size() >= limit) {
      ++out.LeftOut;
      return false;
    }
    out.Browser.push_back(std::move(browser));
    out.Firefox.push_back(std::move(firefox));
    return true;
  };
  // The sites that have an entry. An entry covers its site's sub-domains too, so a site under
  // one of them needs none of its own (the lists hold fewer entries, and more sites fit).
  std::unordered_set<std::string_view> listed;
  auto covered = [&](std::string_view site) {
    for (;;) {
      if (listed.contains(site)) return true;
      size_t dot = site.find('.');
      if (dot == std::string_view::npos) return false;
      site.remove_prefix(dot + 1);
    }
  };
  // Adds the sites; returns those that did not fit. A site that did not fit stays unlisted: it
  // covers nothing, and one under it counts too.
  auto addSites = [&](std::span<const std::string> sites) {
    std::vector<std::string> missing;
    for (const std::string& site : sites) {
      if (covered(site)) continue;
      if (add(BrowserPattern(site), FirefoxPattern(site))) {
        listed.insert(site);
      } else {
        missing.push_back(site);
      }
    }
    return missing;
  };
  addSites(builtin);
  const std::string host(kShortsHost);
  add(host + "/shorts", "*://*." + host + "/shorts*");
  out.HostsOnly = addSites(custom);
  // The remote list is the longest and changes daily; it takes what room is left.
  addSites(remote);
  return out;
}

std::vector<List> Lists(std::span<const std::string> browser,
                        std::span<const std::string> firefox) {
  std::vector<List> out;
  out.reserve(kChromiumPaths.size() + 1);
  for (std::string_view path : kChromiumPaths) {
    out.push_back(List{.Path = std::string(path) + R"(\URLBlocklist)",
                       .Items = std::vector<std::string>(browser.begin(), browser.end())});
  }
  out.push_back(List{.Path = std::string(kFirefoxBlockPath),
                     .Items = std::vector<std::string>(firefox.begin(), firefox.end())});
  return out;
}

bool same(const os::Value& v, const os::RegValue& cur) {
  if (!cur.Existed || cur.Kind != v.Kind) return false;
  return v.Kind == os::ValueKind::kString ? cur.Str == v.Str : cur.Num == v.Num;
}

std::string listsHash(std::span<const List> lists) {
  size_t size = 0;
  for (const List& list : lists) {
    size += list.Path.size() + 3;
    for (const std::string& item : list.Items) size += item.size() + 1;
  }
  std::string buf;
  buf.reserve(size);
  for (const List& list : lists) {
    buf += list.Path;
    buf += '\n';
    for (size_t i = 0; i < list.Items.size(); ++i) {
      if (i > 0) buf += '\n';
      buf += list.Items[i];
    }
    buf += "\n\n";
  }
  // SHA-256 over memory fails only when the crypto library cannot allocate. The empty text is the
  // state's "no complete set known": lists written under it are not recorded as complete, and the
  // engine computes the hash again on its next pass.
  Result<os::Digest> digest = os::Sha256(buf);
  if (!digest) return "";
  return HexEncode(*digest).substr(0, 16);
}

bool listsPresent(os::System& sys, std::span<const List> lists) {
  for (const List& list : lists) {
    if (list.Items.empty()) continue;
    Result<os::RegValue> cur = sys.GetValue(list.Path, os::ItemName(0));
    if (!cur || !cur->Existed || cur->Str != list.Items.front()) return false;
  }
  return true;
}

std::string listsHashOf(const ListEntries& entries) {
  return listsHash(Lists(entries.Browser, entries.Firefox));
}

void policyPhase(os::System& sys, state::State& s, Report& r) {
  // The table is constant and the phase runs every 10 seconds: build it and its keys once.
  struct Entry {
    os::Value v;
    std::string key;
  };
  static const std::vector<Entry> kEntries = [] {
    std::vector<Entry> entries;
    for (os::Value& v : Values()) {
      std::string key = v.Key();
      entries.push_back({std::move(v), std::move(key)});
    }
    return entries;
  }();
  // Whether the value is merged into what is there, rather than written as it is.
  auto merged = [](const os::Value& v) { return v.Name == "ExtensionSettings"; };
  static const std::set<std::string, std::less<>> kKeys = [] {
    std::set<std::string, std::less<>> keys;
    for (const Entry& e : kEntries) keys.insert(e.key);
    return keys;
  }();

  // A value saved by an earlier version that this one no longer enforces (a key that moved) is
  // put back now, not only when protection goes off: nothing else would ever undo it. That is
  // tidying, not the undoing that Restored reports: only its errors are passed on.
  Report tidied;
  for (auto it = s.SavedPolicies.begin(); it != s.SavedPolicies.end();) {
    it = kKeys.contains(it->first) ? std::next(it) : restoreEntry(sys, s, it, tidied);
  }
  r.Errors.insert(r.Errors.end(), tidied.Errors.begin(), tidied.Errors.end());

  for (const auto& [v, key] : kEntries) {
    Result<os::RegValue> cur = sys.GetValue(v.Path, v.Name);
    if (!cur) {
      r.Errors.push_back("read " + key + ": " + cur.error().message());
      continue;
    }
    // Only the first value ever found is kept: it is what Remove puts back.
    s.SavedPolicies.try_emplace(key, *cur);
    os::Value wanted;
    if (merged(v)) {
      std::optional<std::string> text = mergedExtensionSettings(*cur);
      if (!text) continue;
      wanted = v;
      wanted.Str = std::move(*text);
    } else if (same(v, *cur)) {
      continue;
    }
    if (Error err = sys.SetValue(merged(v) ? wanted : v)) {
      r.Errors.push_back("set " + key + ": " + err.message());
    } else {
      ++r.PoliciesSet;
    }
  }
}

void listPhase(os::System& sys, state::State& s, const ListEntries& entries, std::string_view hash,
               Report& r) {
  bool rewrite = hash != s.ListsHash;
  if (!rewrite) {
    // The presence check reads only the first item of each list: build the lists of the first
    // entries alone rather than seven copies of every entry, every 10 seconds.
    auto first = [](const std::vector<std::string>& items) {
      return std::span(items).first(std::min<size_t>(1, items.size()));
    };
    rewrite = !listsPresent(sys, Lists(first(entries.Browser), first(entries.Firefox)));
  }
  if (!rewrite) return;

  bool ok = true;
  for (const List& list : Lists(entries.Browser, entries.Firefox)) {
    if (Error err = sys.SetList(list.Path, list.Items)) {
      r.Errors.push_back("list " + list.Path + ": " + err.message());
      ok = false;
    }
  }
  if (!ok) return;
  // Lists an earlier version wrote elsewhere go with the first complete write. Failing that is
  // reported, and tried again when the lists are removed; it does not hold up the new ones.
  deleteRetiredLists(sys, r);
  s.ListsHash = std::string(hash);
  r.ListsWritten = true;
}

void restorePhase(os::System& sys, state::State& s, Report& r) {
  // std::map keeps its keys in ascending byte order, the order values are put back in.
  for (auto it = s.SavedPolicies.begin(); it != s.SavedPolicies.end();) {
    it = restoreEntry(sys, s, it, r);
  }
}

void listRemovalPhase(os::System& sys, state::State& s, Report& r) {
  // An empty hash means no complete set was ever written, or it was already removed.
  if (s.ListsHash.empty()) return;
  bool ok = true;
  for (const List& list : Lists({}, {})) {
    if (Error err = sys.DeleteKey(list.Path)) {
      r.Errors.push_back("delete " + list.Path + ": " + err.message());
      ok = false;
    }
  }
  if (!deleteRetiredLists(sys, r)) ok = false;
  if (!ok) return;
  s.ListsHash.clear();
  r.Restored = true;
}

}  // namespace keldrin::engine
