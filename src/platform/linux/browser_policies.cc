#include "platform/linux/browser_policies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/path.h"
#include "os/file.h"
#include "platform/posix/posix.h"

namespace keldrin::platform::policies {
namespace {

// Ordered: a file shared with other administrators keeps its members in their order.
using json = nlohmann::ordered_json;

enum class Format {
  kChromium,  // the whole file is the policy object
  kFirefox,   // {"policies": {...}}
};

struct Browser {
  std::string_view key;      // as the engine writes it
  std::string_view file;     // below the root
  std::string_view tempDir;  // below the root, where the file is written before its rename
  Format format;
};

// The Chromium family reads every file in its managed folder, so the temporary file is written
// one folder up, where no browser looks. Chrome, Chromium, Edge and Brave read the folders named
// in their administrator documentation (Chromium's confirmed on this platform: Debian's build
// reads /etc/chromium/policies). Vivaldi and Yandex Browser, built on Chromium, follow Chrome's
// layout under their own names in /etc/opt.
constexpr std::array<Browser, 7> kBrowsers = {{
    {R"(SOFTWARE\Policies\Google\Chrome)", "etc/opt/chrome/policies/managed/keldrin.json",
     "etc/opt/chrome/policies", Format::kChromium},
    {R"(SOFTWARE\Policies\Microsoft\Edge)", "etc/opt/edge/policies/managed/keldrin.json",
     "etc/opt/edge/policies", Format::kChromium},
    {R"(SOFTWARE\Policies\BraveSoftware\Brave)", "etc/brave/policies/managed/keldrin.json",
     "etc/brave/policies", Format::kChromium},
    {R"(SOFTWARE\Policies\Chromium)", "etc/chromium/policies/managed/keldrin.json",
     "etc/chromium/policies", Format::kChromium},
    {R"(SOFTWARE\Policies\Vivaldi)", "etc/opt/vivaldi/policies/managed/keldrin.json",
     "etc/opt/vivaldi/policies", Format::kChromium},
    {R"(SOFTWARE\Policies\YandexBrowser)", "etc/opt/yandex/browser/policies/managed/keldrin.json",
     "etc/opt/yandex/browser/policies", Format::kChromium},
    // Firefox reads only policies.json: the temporary file can stand beside it.
    {R"(SOFTWARE\Policies\Mozilla\Firefox)", "etc/firefox/policies/policies.json",
     "etc/firefox/policies", Format::kFirefox},
}};

// Where Firefox's installations keep the policies it reads while the system file is missing.
constexpr std::array<std::string_view, 3> kFirefoxDistribution = {
    "usr/lib/firefox-esr/distribution/policies.json",
    "usr/lib/firefox/distribution/policies.json",
    "usr/lib64/firefox/distribution/policies.json",
};

// A policy file is a few kilobytes (tens with the URL lists); anything near this is not ours to
// read.
constexpr size_t kMaxFileBytes = 16 << 20;

// Policies, by member path below the browser's key, that the browsers want as true or false
// where the registry holds a number. Others take the type of what is there, else a number.
constexpr std::array<std::string_view, 7> kBooleans = {
    "ForceGoogleSafeSearch", "BrowserGuestModeEnabled", "TorDisabled",   "DisablePrivateBrowsing",
    "DNSOverHTTPS\\Enabled", "DNSOverHTTPS\\Locked",    "Proxy\\Locked",
};

// The Chromium family's dictionary policies: JSON text in the registry, the JSON itself in the
// file (an object there, not a key of values). Read back as compact JSON text.
constexpr std::array<std::string_view, 2> kJsonValues = {"ProxySettings", "ExtensionSettings"};

std::filesystem::path fileOf(const Browser& b) { return posix::Under(b.file); }

bool isKey(const json& v) { return v.is_object() || v.is_array(); }

// Whether the member `name` of the browser's key `node` holds a JSON value rather than a key.
bool isJsonValue(const Browser& b, const json* node, const json& top, std::string_view name) {
  if (b.format != Format::kChromium || node != &top) return false;
  for (std::string_view j : kJsonValues) {
    if (j == name) return true;
  }
  return false;
}

// A member that is a key: not a plain value, nor a JSON value of the browser's key.
bool isKeyMember(const Browser& b, const json& node, const json& top, std::string_view name,
                 const json& member) {
  return isKey(member) && !isJsonValue(b, &node, top, name);
}

// The index of a list item named "1", "2", ... (no sign, no leading zero), or nullopt.
std::optional<size_t> itemIndex(std::string_view name) {
  if (name.empty() || name.size() > 9 || name[0] == '0') return std::nullopt;
  size_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n - 1;
}

os::RegValue regValueOf(const json& v) {
  if (v.is_string()) return {true, os::ValueKind::kString, v.get<std::string>(), 0};
  if (v.is_boolean()) return {true, os::ValueKind::kNumber, "", v.get<bool>() ? 1u : 0u};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return {true, os::ValueKind::kNumber, "", static_cast<uint32_t>(v.get<uint64_t>())};
  }
  return {true, os::ValueKind::kOther, "", 0};
}

bool wantsBoolean(const Place& place, std::string_view name, const json* current) {
  std::string path;
  for (const std::string& m : place.members) path += m + "\\";
  path += name;
  for (std::string_view b : kBooleans) {
    if (b == path) return true;
  }
  return current != nullptr && current->is_boolean();
}

json jsonOf(os::ValueKind kind, std::string_view str, uint32_t num, bool boolean) {
  if (kind == os::ValueKind::kString) return json(std::string(str));
  if (boolean) return json(num != 0);
  return json(num);
}

// Why the document is not a policy file of the format, or "" when it is one.
std::string shapeProblem(const json& root, Format format) {
  if (!root.is_object()) return "not a JSON object";
  if (format == Format::kFirefox && root.contains("policies") && !root["policies"].is_object()) {
    return "\"policies\" is not an object";
  }
  return "";
}

// The file's document; nullopt when the file does not exist.
Result<std::optional<json>> readFile(const std::filesystem::path& file, Format format) {
  Result<std::optional<std::string>> text = posix::ReadFileIfExists(file, kMaxFileBytes);
  if (!text) return text.error();
  if (!*text) return std::optional<json>();
  json root = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  std::string problem = root.is_discarded() ? "not JSON" : shapeProblem(root, format);
  if (!problem.empty()) return Fail(PathText(file) + ": not a policy file: " + problem);
  return std::optional<json>(std::move(root));
}

// The file the browser reads now: its own, or (Firefox) the distribution's while its own is
// missing; empty when there is none.
std::filesystem::path sourceOf(const Browser& b) {
  std::filesystem::path file = fileOf(b);
  std::error_code ec;
  if (b.format != Format::kFirefox || std::filesystem::exists(file, ec) || ec) return file;
  for (std::string_view dist : kFirefoxDistribution) {
    std::filesystem::path candidate = posix::Under(dist);
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return file;
}

// The distribution's document for Firefox, when there is one and it can be read.
std::optional<json> distributionOf(const Browser& b) {
  if (b.format != Format::kFirefox) return std::nullopt;
  for (std::string_view dist : kFirefoxDistribution) {
    Result<std::optional<json>> doc = readFile(posix::Under(dist), b.format);
    if (doc && *doc) return std::move(**doc);
  }
  return std::nullopt;
}

// The browser's key in the document: the whole of it, or Firefox's "policies" (nullptr when
// missing and not to be created).
json* policiesOf(json& root, Format format, bool create) {
  if (format == Format::kChromium) return &root;
  auto it = root.find("policies");
  if (it != root.end()) return &*it;
  if (!create) return nullptr;
  return &(root["policies"] = json::object());
}

// Every pass reads about 45 values, most of them from these files: each is parsed once and kept
// while it stays the same file (our writes replace it, an edit in place changes its size or its
// times).
class ReadCache {
 public:
  // The document; nullptr when the file does not exist.
  Result<std::shared_ptr<const json>> Load(const std::filesystem::path& file, Format format)
      EXCLUDES(mu_) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      Result<std::optional<json>> doc = readFile(file, format);
      if (!doc) return doc.error();
      return *doc ? std::make_shared<const json>(std::move(**doc)) : nullptr;
    }
    {
      MutexLock lock(mu_);
      auto it = entries_.find(file);
      if (it != entries_.end() && sameFile(it->second.st, st)) return it->second.doc;
    }
    Result<std::optional<json>> doc = readFile(file, format);
    if (!doc) return doc.error();
    std::shared_ptr<const json> loaded =
        *doc ? std::make_shared<const json>(std::move(**doc)) : nullptr;
    MutexLock lock(mu_);
    entries_[file] = Entry{st, loaded};
    return loaded;
  }

 private:
  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  struct Entry {
    struct stat st;
    std::shared_ptr<const json> doc;
  };
  Mutex mu_;
  std::map<std::filesystem::path, Entry> entries_ GUARDED_BY(mu_);
};

ReadCache readCache;

// Serialises read-modify-write within the process; the folder lock does it between processes.
Mutex writeMu;

// Whether the document holds nothing the browser would miss: no policies of anyone's, or (for
// Firefox) exactly what the distribution's file says, which the browser reads once this is gone.
bool holdsNothing(const json& root, const Browser& b) {
  if (b.format == Format::kChromium) return root.empty();
  if (root.size() == 1 && root.contains("policies") && root["policies"].empty()) return true;
  std::optional<json> dist = distributionOf(b);
  // Compared as Firefox reads them, without regard to the order of members.
  auto unordered = [](const json& doc) {
    return nlohmann::json::parse(doc.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  return dist && unordered(*dist) == unordered(root);
}

// The folders Keldrin made for the browsers' policy files, one path a line, so that they go again
// once they are empty (a command process that uninstalls learns them from here). Folders that
// were there before, a package's empty ones included, are never listed.
std::filesystem::path madeFoldersPath() { return posix::Under("var/lib/keldrin/policy-folders"); }

Error noteMadeFolders(const std::vector<std::filesystem::path>& made) {
  if (made.empty()) return Error();
  std::string lines;
  for (const std::filesystem::path& dir : made) lines += dir.native() + "\n";
  if (Error err = posix::MakeFolders(madeFoldersPath().parent_path(), 0755)) return err;
  return os::AppendToFile(madeFoldersPath(), lines, os::FileAccess::kOwner);
}

// Removes the listed folders that are empty now, deepest first, and forgets them; a folder that
// still holds something (another program's file) stays listed.
void removeEmptyMadeFolders() {
  Result<std::optional<std::string>> text = posix::ReadFileIfExists(madeFoldersPath(), 1 << 20);
  if (!text || !*text) return;
  std::vector<std::string> dirs;
  for (size_t at = 0; at < (*text)->size();) {
    size_t end = (*text)->find('\n', at);
    if (end == std::string::npos) end = (*text)->size();
    if (end > at) dirs.push_back((*text)->substr(at, end - at));
    at = end + 1;
  }
  std::ranges::sort(dirs, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::string kept;
  for (const std::string& dir : dirs) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) kept += dir + "\n";
  }
  if (kept.empty()) {
    ::unlink(madeFoldersPath().c_str());
  } else {
    (void)posix::ReplaceFile(madeFoldersPath(), madeFoldersPath().native() + ".tmp", kept, 0600);
  }
}

// Loads the browser's file (or what it reads in its place), lets `change` edit the browser's key
// (it answers whether it changed anything, or an error), and stores the result when changed:
// written, or deleted when it holds nothing any more.
Error modify(const Place& place, const std::function<Result<bool>(json& key)>& change) {
  const Browser& b = kBrowsers[place.browser];
  const std::filesystem::path file = fileOf(b);
  MutexLock lock(writeMu);
  std::vector<std::filesystem::path> made;
  Error madeErr = posix::MakeFolders(file.parent_path(), 0755, &made);
  // Noted before anything is written in them, so that no folder of ours is ever unlisted.
  if (Error err = noteMadeFolders(made); err && !madeErr) madeErr = err;
  if (madeErr) return madeErr;
  Result<posix::FolderLock> folderLock = posix::FolderLock::Take(file.parent_path());
  if (!folderLock) return folderLock.error();

  // nlohmann throws on allocation failure and on misuse; none of it may leave this module.
  try {
    Result<std::optional<json>> doc = readFile(sourceOf(b), b.format);
    if (!doc) return doc.error();
    json root = *doc ? std::move(**doc) : json::object();
    Result<bool> changed = change(*policiesOf(root, b.format, /*create=*/true));
    if (!changed) return Error(PathText(file) + ": " + changed.error().message());
    if (!*changed) return Error();
    if (holdsNothing(root, b)) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return posix::PathError("remove", file, errno);
      }
      removeEmptyMadeFolders();
      return Error();
    }
    // Text that is not UTF-8 is stored with replacement characters rather than refused.
    std::string text = root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return posix::ReplaceFile(
        file, posix::Under(b.tempDir) / ("." + file.filename().native() + ".tmp"), text, 0644);
  } catch (const std::exception& e) {
    return Error(PathText(file) + ": " + e.what());
  }
}

// The chain of nodes from the browser's key to the place's key: chain[i + 1] is member i of
// chain[i]. Stops short where a member is missing or holds a value.
std::vector<json*> chainTo(json& top, const Place& place) {
  std::vector<json*> chain{&top};
  for (const std::string& m : place.members) {
    json* node = chain.back();
    if (!node->is_object()) break;
    auto it = node->find(m);
    if (it == node->end() || !isKey(*it)) break;
    chain.push_back(&*it);
  }
  return chain;
}

// The place's key, made as an object where missing, with the objects on the way to it. An error
// when a member on the way holds a value or a list.
Result<json*> makeChain(json& top, const Place& place) {
  json* node = &top;
  const size_t n = place.members.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& m = place.members[i];
    auto it = node->find(m);
    if (it == node->end()) {
      node = &((*node)[m] = json::object());
      continue;
    }
    if (!isKey(*it) || (it->is_array() && i + 1 < n)) {
      return Fail("\"" + m + "\" holds a value, not policies");
    }
    node = &*it;
  }
  return node;
}

// Takes out the keys on the chain that are left empty, from the deepest up (never the browser's
// key itself).
void prune(std::vector<json*>& chain, const Place& place) {
  for (size_t i = chain.size() - 1; i > 0; --i) {
    if (!chain[i]->empty()) return;
    chain[i - 1]->erase(place.members[i - 1]);
  }
}

bool hasSubkeys(const Browser& b, const json& key, const json& top) {
  if (!key.is_object()) return false;
  for (const auto& [name, value] : key.items()) {
    if (isKeyMember(b, key, top, name, value)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> Files() {
  std::vector<std::filesystem::path> files;
  for (const Browser& b : kBrowsers) files.push_back(fileOf(b));
  return files;
}

std::optional<Place> Find(std::string_view key) {
  for (size_t i = 0; i < kBrowsers.size(); ++i) {
    std::string_view prefix = kBrowsers[i].key;
    if (key.size() < prefix.size() ||
        !EqualIgnoringAsciiCase(key.substr(0, prefix.size()), prefix)) {
      continue;
    }
    std::string_view rest = key.substr(prefix.size());
    if (!rest.empty() && rest[0] != '\\') continue;
    Place place{.browser = i};
    while (!rest.empty()) {
      rest.remove_prefix(1);
      size_t slash = rest.find('\\');
      std::string_view member = rest.substr(0, slash);
      // "a\\b" or a trailing backslash: no member has an empty name.
      if (member.empty()) return std::nullopt;
      place.members.emplace_back(member);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return place;
  }
  return std::nullopt;
}

Result<os::RegValue> Get(const Place& place, std::string_view name) {
  const Browser& b = kBrowsers[place.browser];
  try {
    Result<std::shared_ptr<const json>> doc = readCache.Load(sourceOf(b), b.format);
    if (!doc) return doc.error();
    if (!*doc) return os::RegValue{};
    const json& root = **doc;
    const json* node = &root;
    if (b.format == Format::kFirefox) {
      auto it = root.find("policies");
      if (it == root.end()) return os::RegValue{};
      node = &*it;
    }
    for (const std::string& m : place.members) {
      if (!node->is_object()) return os::RegValue{};
      auto it = node->find(m);
      if (it == node->end() || !isKey(*it)) return os::RegValue{};
      node = &*it;
    }
    if (node->is_array()) {
      std::optional<size_t> index = itemIndex(name);
      if (!index || *index >= node->size()) return os::RegValue{};
      return regValueOf((*node)[*index]);
    }
    auto it = node->find(name);
    if (it == node->end()) return os::RegValue{};
    if (isJsonValue(b, node, root, name)) {
      return os::RegValue{.Existed = true,
                          .Kind = os::ValueKind::kString,
                          .Str = it->dump(-1, ' ', false, json::error_handler_t::replace)};
    }
    if (isKey(*it)) return os::RegValue{};
    return regValueOf(*it);
  } catch (const std::exception& e) {
    return Fail(PathText(fileOf(b)) + ": " + e.what());
  }
}

Error Set(const Place& place, std::string_view name, os::ValueKind kind, std::string_view str,
          uint32_t num) {
  return modify(place, [&](json& top) -> Result<bool> {
    Result<json*> key = makeChain(top, place);
    if (!key) return key.error();
    json& node = **key;
    if (node.is_array()) {
      std::optional<size_t> index = itemIndex(name);
      if (!index || *index > node.size()) {
        return Fail("a list holds only items \"1\" to \"" + std::to_string(node.size() + 1) + "\"");
      }
      json value = jsonOf(kind, str, num, false);
      if (*index == node.size()) {
        node.push_back(std::move(value));
        return true;
      }
      if (node[*index] == value) return false;
      node[*index] = std::move(value);
      return true;
    }
    auto it = node.find(name);
    const json* current = it == node.end() ? nullptr : &*it;
    const bool jsonValue = isJsonValue(kBrowsers[place.browser], &node, top, name);
    if (current != nullptr && isKey(*current) && !jsonValue) {
      return Fail("\"" + std::string(name) + "\" holds policies, not a value");
    }
    json value = jsonOf(kind, str, num, wantsBoolean(place, name, current));
    if (jsonValue && kind == os::ValueKind::kString) {
      // Text that is no JSON is kept as text, as the registry would keep it: the browser then
      // reports it as an error of its own.
      json parsed = json::parse(str, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
    if (current != nullptr) {
      if (*it == value) return false;
      *it = std::move(value);  // in place: the member keeps its position
      return true;
    }
    node[std::string(name)] = std::move(value);
    return true;
  });
}

Error DeleteValue(const Place& place, std::string_view name) {
  return modify(place, [&](json& top) -> Result<bool> {
    std::vector<json*> chain = chainTo(top, place);
    if (chain.size() != place.members.size() + 1) return false;  // no such key
    json& node = *chain.back();
    if (node.is_array()) {
      std::optional<size_t> index = itemIndex(name);
      if (!index || *index >= node.size()) return false;
      if (*index + 1 != node.size()) return Fail("only a list's last item can be deleted alone");
      node.erase(*index);
    } else {
      auto it = node.find(name);
      if (it == node.end() || isKeyMember(kBrowsers[place.browser], node, top, name, *it)) {
        return false;
      }
      node.erase(it);
    }
    prune(chain, place);
    return true;
  });
}

Error DeleteKey(const Place& place) {
  return modify(place, [&](json& top) -> Result<bool> {
    std::vector<json*> chain = chainTo(top, place);
    if (chain.size() != place.members.size() + 1) return false;  // no such key
    json& node = *chain.back();
    if (hasSubkeys(kBrowsers[place.browser], node, top)) return Fail("key has subkeys");
    if (place.members.empty()) {
      // The browser's own key: its values go, the key is the file itself.
      if (node.empty()) return false;
      node = json::object();
      return true;
    }
    chain.pop_back();
    chain.back()->erase(place.members.back());
    prune(chain, place);
    return true;
  });
}

Error ReplaceKey(const Place& place, std::span<const std::string> items) {
  if (place.members.empty()) {
    return Error(PathText(fileOf(kBrowsers[place.browser])) + ": a browser's key is not a list");
  }
  return modify(place, [&](json& top) -> Result<bool> {
    Place parentPlace = place;
    parentPlace.members.pop_back();
    Result<json*> parent = makeChain(top, parentPlace);
    if (!parent) return parent.error();
    json list = json::array();
    for (const std::string& item : items) list.push_back(item);
    json& node = **parent;
    auto it = node.find(place.members.back());
    if (it == node.end()) {
      node[place.members.back()] = std::move(list);
      return true;
    }
    if (hasSubkeys(kBrowsers[place.browser], *it, top)) return Fail("key has subkeys");
    if (*it == list) return false;
    *it = std::move(list);
    return true;
  });
}

}  // namespace keldrin::platform::policies
