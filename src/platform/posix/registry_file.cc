#include "platform/posix/registry_file.h"

#include <sys/stat.h>

#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/path.h"
#include "os/file.h"
#include "platform/posix/posix.h"

namespace keldrin::platform::registry {
namespace {

using json = nlohmann::json;

constexpr std::string_view kText = "sz";
// A store of a few dozen keys is a few kilobytes; anything near this is not ours to read.
constexpr size_t kMaxFileBytes = 16 << 20;
constexpr std::string_view kNumber = "dword";

// The member named `name` regardless of case, or end(). The objects are small (a few dozen keys,
// a few values each), so a scan costs less than keeping a folded index.
template <typename Json>
auto findNoCase(Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualIgnoringAsciiCase(it.key(), name)) return it;
  }
  return object.end();
}

bool hasSubkeys(const json& root, std::string_view key) {
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& other = it.key();
    if (other.size() > key.size() && other[key.size()] == '\\' &&
        EqualIgnoringAsciiCase(std::string_view(other).substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

// Why the document is not a registry file, or "" when it is one.
std::string shapeProblem(const json& root) {
  if (!root.is_object()) return "not an object of keys";
  for (auto key = root.begin(); key != root.end(); ++key) {
    if (!key->is_object()) return "key \"" + key.key() + "\" is not an object of values";
    for (auto value = key->begin(); value != key->end(); ++value) {
      std::string where = "value \"" + key.key() + "\\" + value.key() + "\"";
      if (!value->is_object() || !value->contains("type") || !value->contains("value") ||
          !(*value)["type"].is_string()) {
        return where + " is not {\"type\": ..., \"value\": ...}";
      }
      const std::string& type = (*value)["type"].get_ref<const std::string&>();
      const json& content = (*value)["value"];
      if (type == kText && !content.is_string()) return where + " is not text";
      if (type == kNumber && !(content.is_number_unsigned() &&
                               content.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())) {
        return where + " is not a 32-bit number";
      }
    }
  }
  return "";
}

Result<json> load(const std::filesystem::path& file) {
  Result<std::optional<std::string>> text = posix::ReadFileIfExists(file, kMaxFileBytes);
  if (!text) return text.error();
  if (!*text) return json::object();
  json root = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  std::string problem = root.is_discarded() ? "not JSON" : shapeProblem(root);
  if (!problem.empty()) return Fail(PathText(file) + ": corrupt registry file: " + problem);
  return root;
}

// Every pass reads about 35 values; parsing the whole file for each read would cost far more
// than the pass itself. The parsed file is kept while the file stays the same one: our own writes
// replace it (a new inode), and an edit in place changes its size or change time.
class ReadCache {
 public:
  Result<std::shared_ptr<const json>> Load(const std::filesystem::path& file) EXCLUDES(mu_) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      // Missing (or unreadable): the plain load answers, and nothing is kept.
      Result<json> root = load(file);
      if (!root) return root.error();
      return std::make_shared<const json>(std::move(*root));
    }
    MutexLock lock(mu_);
    if (root_ && file == path_ && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino &&
        st.st_size == st_.st_size && st.st_ctim.tv_sec == st_.st_ctim.tv_sec &&
        st.st_ctim.tv_nsec == st_.st_ctim.tv_nsec && st.st_mtim.tv_sec == st_.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == st_.st_mtim.tv_nsec) {
      return root_;
    }
    Result<json> root = load(file);
    if (!root) return root.error();
    root_ = std::make_shared<const json>(std::move(*root));
    path_ = file;
    st_ = st;
    return root_;
  }

 private:
  Mutex mu_;
  std::filesystem::path path_ GUARDED_BY(mu_);
  struct stat st_ GUARDED_BY(mu_) {};
  std::shared_ptr<const json> root_ GUARDED_BY(mu_);
};

ReadCache readCache;

Error store(const std::filesystem::path& file, const json& root) {
  // Text that is not UTF-8 cannot exist in the real registry either; it is stored with
  // replacement characters rather than refused.
  std::string text = root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // Readable by everyone, as the registry it stands in for is.
  return os::WriteFileAtomically(file, text, os::FileAccess::kEveryoneReads);
}

// Serialises read-modify-write within the process; the folder lock alone would do, but a thread
// waiting here costs no system call.
Mutex writeMu;

// Loads the file, lets `change` edit the document (it answers whether it changed anything, or an
// error) and stores it when changed.
Error modify(const std::filesystem::path& file,
             const std::function<Result<bool>(json& root)>& change) {
  MutexLock lock(writeMu);
  std::filesystem::path dir = file.parent_path();
  if (Error err = posix::MakeFolders(dir, 0755)) return err;
  Result<posix::FolderLock> folderLock = posix::FolderLock::Take(dir);
  if (!folderLock) return folderLock.error();

  // nlohmann throws on allocation failure and on misuse; none of it may leave this module.
  try {
    Result<json> root = load(file);
    if (!root) return root.error();
    Result<bool> changed = change(*root);
    if (!changed) return changed.error();
    return *changed ? store(file, *root) : Error();
  } catch (const std::exception& e) {
    return Error(std::string("registry: ") + e.what());
  }
}

// A value of a file that passed shapeProblem, as the registry would read it.
os::RegValue regValueOf(const json& v) {
  const std::string& type = v.at("type").get_ref<const std::string&>();
  if (type == kText)
    return os::RegValue{true, os::ValueKind::kString, v.at("value").get<std::string>(), 0};
  if (type == kNumber)
    return os::RegValue{true, os::ValueKind::kNumber, "", v.at("value").get<uint32_t>()};
  return os::RegValue{true, os::ValueKind::kOther, "", 0};
}

json valueOf(os::ValueKind kind, std::string_view str, uint32_t num) {
  if (kind == os::ValueKind::kString) return json{{"type", kText}, {"value", std::string(str)}};
  return json{{"type", kNumber}, {"value", num}};
}

Error deleteKeyIn(json& root, std::string_view key, bool& changed) {
  if (hasSubkeys(root, key)) return Error("key has subkeys");
  auto it = findNoCase(root, key);
  if (it != root.end()) {
    root.erase(it);
    changed = true;
  }
  return Error();
}

}  // namespace

Result<os::RegValue> Get(const std::filesystem::path& file, std::string_view key,
                         std::string_view name) {
  try {
    Result<std::shared_ptr<const json>> loaded = readCache.Load(file);
    if (!loaded) return loaded.error();
    const json& root = **loaded;
    auto k = findNoCase(root, key);
    if (k == root.end()) return os::RegValue{};
    auto v = findNoCase(*k, name);
    if (v == k->end()) return os::RegValue{};
    return regValueOf(*v);
  } catch (const std::exception& e) {
    return Fail(std::string("registry: ") + e.what());
  }
}

Result<std::vector<Key>> ReadAll(const std::filesystem::path& file) {
  try {
    Result<json> root = load(file);
    if (!root) return root.error();
    std::vector<Key> keys;
    for (auto k = root->begin(); k != root->end(); ++k) {
      Key& key = keys.emplace_back(Key{.Path = k.key()});
      for (auto v = k->begin(); v != k->end(); ++v)
        key.Values.emplace_back(v.key(), regValueOf(*v));
    }
    return keys;
  } catch (const std::exception& e) {
    return Fail(std::string("registry: ") + e.what());
  }
}

Error Set(const std::filesystem::path& file, std::string_view key, std::string_view name,
          os::ValueKind kind, std::string_view str, uint32_t num) {
  return modify(file, [&](json& root) -> Result<bool> {
    auto k = findNoCase(root, key);
    if (k == root.end()) k = root.emplace(std::string(key), json::object()).first;
    json value = valueOf(kind, str, num);
    auto v = findNoCase(*k, name);
    if (v == k->end()) {
      k->emplace(std::string(name), std::move(value));
    } else {
      if (*v == value) return false;
      *v = std::move(value);
    }
    return true;
  });
}

Error DeleteValue(const std::filesystem::path& file, std::string_view key, std::string_view name) {
  return modify(file, [&](json& root) -> Result<bool> {
    auto k = findNoCase(root, key);
    if (k == root.end()) return false;
    auto v = findNoCase(*k, name);
    if (v == k->end()) return false;
    k->erase(v);
    return true;
  });
}

Error DeleteKey(const std::filesystem::path& file, std::string_view key) {
  return modify(file, [&](json& root) -> Result<bool> {
    bool changed = false;
    if (Error err = deleteKeyIn(root, key, changed)) return err;
    return changed;
  });
}

Error ReplaceKey(const std::filesystem::path& file, std::string_view key,
                 std::span<const std::string> items) {
  return modify(file, [&](json& root) -> Result<bool> {
    bool changed = false;
    if (Error err = deleteKeyIn(root, key, changed)) return err;
    json values = json::object();
    for (size_t i = 0; i < items.size(); ++i) {
      values[os::ItemName(i)] = valueOf(os::ValueKind::kString, items[i], 0);
    }
    root[std::string(key)] = std::move(values);
    return true;
  });
}

}  // namespace keldrin::platform::registry
