#include "engine/policies.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/hex.h"
#include "os/crypto.h"

namespace keldrin::engine {
namespace {

// The Chromium-family browsers read their policies from these keys, in this order.
constexpr std::array<std::string_view, 6> kChromiumPaths = {
    R"(SOFTWARE\Policies\Google\Chrome)",
    R"(SOFTWARE\Policies\Microsoft\Edge)",
    R"(SOFTWARE\Policies\BraveSoftware\Brave)",
    R"(SOFTWARE\Policies\Chromium)",
    R"(SOFTWARE\Policies\Vivaldi)",
    R"(SOFTWARE\Policies\Yandex\YandexBrowser)",
};
constexpr std::string_view kEdgePath = R"(SOFTWARE\Policies\Microsoft\Edge)";
constexpr std::string_view kFirefoxPath = R"(SOFTWARE\Policies\Mozilla\Firefox)";
constexpr std::string_view kFirefoxDohPath = R"(SOFTWARE\Policies\Mozilla\Firefox\DNSOverHTTPS)";
constexpr std::string_view kFirefoxBlockPath =
    R"(SOFTWARE\Policies\Mozilla\Firefox\WebsiteFilter\Block)";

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

std::vector<List> listsOf(std::span<const std::string> sites) {
  return Lists(BrowserPatterns(sites), FirefoxPatterns(sites));
}

}  // namespace

std::vector<os::Value> Values() {
  std::vector<os::Value> out;
  out.reserve(kChromiumPaths.size() * 4 + 4);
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
  out.push_back(number(kFirefoxPath, "DisablePrivateBrowsing", 1));
  return out;
}

std::vector<std::string> BrowserPatterns(std::span<const std::string> sites) {
  return std::vector<std::string>(sites.begin(), sites.end());
}

std::vector<std::string> FirefoxPatterns(std::span<const std::string> sites) {
  std::vector<std::string> out;
  out.reserve(sites.size() * 2);
  for (const std::string& site : sites) {
    out.push_back("*://" + site + "/*");
    out.push_back("*://*." + site + "/*");
  }
  return out;
}

std::vector<List> Lists(std::span<const std::string> browser,
                        std::span<const std::string> firefox) {
  const std::string host(kShortsHost);
  std::vector<std::string> b(browser.begin(), browser.end());
  b.push_back(host + "/shorts");
  std::vector<std::string> f(firefox.begin(), firefox.end());
  f.push_back("*://" + host + "/shorts*");
  f.push_back("*://*." + host + "/shorts*");

  std::vector<List> out;
  out.reserve(kChromiumPaths.size() + 1);
  for (std::string_view path : kChromiumPaths) {
    out.push_back(List{.Path = std::string(path) + R"(\URLBlocklist)", .Items = b});
  }
  out.push_back(List{.Path = std::string(kFirefoxBlockPath), .Items = std::move(f)});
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

std::string listsHashOf(const sites::SiteList& sites) { return listsHash(listsOf(sites)); }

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
  for (const auto& [v, key] : kEntries) {
    Result<os::RegValue> cur = sys.GetValue(v.Path, v.Name);
    if (!cur) {
      r.Errors.push_back("read " + key + ": " + cur.error().message());
      continue;
    }
    // Only the first value ever found is kept: it is what Remove puts back.
    s.SavedPolicies.try_emplace(key, *cur);
    if (same(v, *cur)) continue;
    if (Error err = sys.SetValue(v)) {
      r.Errors.push_back("set " + key + ": " + err.message());
    } else {
      ++r.PoliciesSet;
    }
  }
}

void listPhase(os::System& sys, state::State& s, const sites::SiteList& sites,
               std::string_view hash, Report& r) {
  bool rewrite = hash != s.ListsHash;
  if (!rewrite) {
    // The presence check reads only the first item of each list, and the first items of the
    // lists built from all sites are those built from the first site alone (or from none when
    // there are no sites). Building the full lists here, every 10 seconds, would copy hundreds of
    // thousands of strings only to look at seven of them.
    std::span<const std::string> first = std::span(sites).first(std::min<size_t>(1, sites.size()));
    rewrite = !listsPresent(sys, listsOf(first));
  }
  if (!rewrite) return;

  bool ok = true;
  for (const List& list : listsOf(sites)) {
    if (Error err = sys.SetList(list.Path, list.Items)) {
      r.Errors.push_back("list " + list.Path + ": " + err.message());
      ok = false;
    }
  }
  if (!ok) return;
  s.ListsHash = std::string(hash);
  r.ListsWritten = true;
}

void restorePhase(os::System& sys, state::State& s, Report& r) {
  // std::map keeps its keys in ascending byte order, the order values are put back in.
  for (auto it = s.SavedPolicies.begin(); it != s.SavedPolicies.end();) {
    const std::string& key = it->first;
    size_t slash = key.rfind('\\');
    // Only a hand-edited state file can hold a key without a value name. There is nothing sound
    // to put back, and keeping the entry would repeat the error on every pass forever.
    if (slash == std::string::npos || slash + 1 == key.size()) {
      r.Errors.push_back("restore " + key + ": no value name");
      it = s.SavedPolicies.erase(it);
      continue;
    }
    std::string_view path = std::string_view(key).substr(0, slash);
    std::string_view name = std::string_view(key).substr(slash + 1);
    if (Error err = sys.RestoreValue(path, name, it->second)) {
      // The entry stays so that the next Remove tries again.
      r.Errors.push_back("restore " + key + ": " + err.message());
      ++it;
      continue;
    }
    it = s.SavedPolicies.erase(it);
    r.Restored = true;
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
  if (!ok) return;
  s.ListsHash.clear();
  r.Restored = true;
}

}  // namespace keldrin::engine
