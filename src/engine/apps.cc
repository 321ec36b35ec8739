#include "engine/apps.h"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/ascii.h"
#include "engine/engine.h"
#include "sites/program_tables.h"

namespace keldrin::engine {
namespace {

using NameSet = std::unordered_set<std::string_view>;

// The watch runs every 2 seconds over the whole process list, so names are looked up in hash
// sets built on first use, of the Windows and the Linux names together; the views point into the
// constant tables.
template <size_t N, size_t M>
NameSet toSet(const std::array<std::string_view, N>& windows,
              const std::array<std::string_view, M>& linux) {
  NameSet set(windows.begin(), windows.end());
  set.insert(linux.begin(), linux.end());
  return set;
}

template <size_t N>
NameSet toSet(const std::array<std::string_view, N>& names) {
  return NameSet(names.begin(), names.end());
}

const NameSet& neverClose() {
  static const NameSet set = toSet(sites::kNeverClose, sites::kNeverCloseLinux);
  return set;
}

const NameSet& blockedApps() {
  static const NameSet set = toSet(sites::kBlockedApps, sites::kBlockedAppsLinux);
  return set;
}

const NameSet& blockedProducts() {
  static const NameSet set = toSet(sites::kBlockedProducts);
  return set;
}

const NameSet& chromiumFamily() {
  static const NameSet set = toSet(sites::kChromiumFamily);
  return set;
}

const NameSet& launchers() {
  static const NameSet set = toSet(sites::kLaunchers);
  return set;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

template <size_t N>
bool containsAny(std::string_view path, const std::array<std::string_view, N>& fragments) {
  for (std::string_view f : fragments) {
    if (path.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// Trimmed and in lower case.
std::string normalName(std::string_view name) {
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  std::string n(name);
  for (char& c : n) c = AsciiLower(c);
  return n;
}

// The file name of a path written with either separator, trimmed and in lower case.
std::string fileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return normalName(path);
}

// Whether a program of this (normal) name runs another one named on its command line: a name
// of the launcher table, or one that goes on from it with a version or a machine name
// ("python3.11", "ld-linux-x86-64.so.2", "lua5.4").
bool isLauncher(std::string_view name) {
  if (launchers().contains(name)) return true;
  size_t end = name.find_first_of("0123456789.-");
  while (end != std::string_view::npos && end > 0) {
    if (launchers().contains(name.substr(0, end))) return true;
    end = name.find_first_of("0123456789.-", end + 1);
  }
  return false;
}

// The program a launcher runs: the first word of its command line after its own name that is no
// option, skipping the values of the options that take one; empty when it runs code given inline
// ("python3 -c ...", "sh -c ...") or nothing.
std::string_view programOf(std::span<const std::string> args) {
  static const NameSet kInlineCode = {"-c", "-e", "-E", "--eval", "-p", "--print"};
  static const NameSet kWithValue = {// The dynamic loader.
                                     "--library-path", "--inhibit-rpath", "--audit", "--preload",
                                     "--argv0", "--glibc-hwcaps-prefix", "--glibc-hwcaps-mask",
                                     // Interpreters.
                                     "-W", "-X", "-o", "-O", "-I", "-r", "-M", "--require",
                                     "--import", "--loader"};
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
    if (a == "-m") return i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
    if (kInlineCode.contains(a)) return "";
    if (a.starts_with('-')) {
      if (kWithValue.contains(a)) ++i;
      continue;
    }
    return a;
  }
  return "";
}

// The names a process goes by besides its executable's file name, in normal form: its kernel
// short name, the name of the memory file it runs from, the program a launcher runs (and the
// name the launcher was given, which under Wine is the Windows program's path), the names of its
// version resource. An internal name without an extension counts with ".exe" too.
std::vector<std::string> otherNames(const os::Proc& p, std::string_view name) {
  std::vector<std::string> out;
  auto add = [&](std::string n) {
    if (!n.empty() && n != name) out.push_back(std::move(n));
  };
  add(normalName(p.ShortName));
  constexpr std::string_view kMemoryFile = "/memfd:";
  if (p.Path.starts_with(kMemoryFile)) add(normalName(p.Path.substr(kMemoryFile.size())));
  if ((isLauncher(name) || isLauncher(normalName(p.ShortName))) && !p.Args.empty()) {
    add(fileName(p.Args.front()));
    add(fileName(programOf(p.Args)));
  }
  add(normalName(p.OriginalName));
  std::string internal = normalName(p.InternalName);
  if (!internal.empty() && internal.find('.') == std::string::npos) add(internal + ".exe");
  add(std::move(internal));
  return out;
}

// A switch of a Chromium command line: "--name=value", "--name", also with one dash (and with
// "/" on Windows, where the name has no case); nullopt for a word that is none. The value is
// empty when there is none.
struct Switch {
  std::string name;
  std::string_view value;
};
std::optional<Switch> switchOf(std::string_view word) {
  if (word.starts_with("--")) {
    word.remove_prefix(2);
  } else if (word.starts_with('-') || word.starts_with('/')) {
    word.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  size_t eq = word.find('=');
  Switch s{normalName(word.substr(0, eq)), {}};
  if (eq != std::string_view::npos) s.value = word.substr(eq + 1);
  if (s.name.empty()) return std::nullopt;
  return s;
}

// Switches that make a Chromium-based program resolve names itself, past the hosts file: no
// other program has them, so they close any program.
constexpr std::array<std::string_view, 2> kResolverSwitches = {"host-resolver-rules", "host-rules"};
// Switches that send a Chromium-family browser through a proxy.
constexpr std::array<std::string_view, 2> kProxySwitches = {"proxy-server", "proxy-pac-url"};
// Switches that load unpacked extensions, from a comma-separated list of folders.
constexpr std::array<std::string_view, 2> kExtensionSwitches = {"load-extension",
                                                                "disable-extensions-except"};

bool oneOf(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// A manifest can be large (it may hold translations), but not this large.
constexpr size_t kMaxManifestBytes = 1 << 20;

// Whether the extension in `folder` (as the process names it) may set the proxy: its manifest
// asks for the permission, now or later. A manifest that cannot be read or parsed counts as one
// that does: the browser would load it, and we cannot tell.
bool proxyExtension(os::System& sys, uint32_t pid, std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += "manifest.json";
  Result<std::string> text = sys.ReadProcessFile(pid, path, kMaxManifestBytes);
  if (!text) return true;
  nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/true);
  if (!manifest.is_object()) return true;
  for (const char* key : {"permissions", "optional_permissions"}) {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_array()) continue;
    for (const nlohmann::json& permission : *it) {
      if (permission == "proxy") return true;
    }
  }
  return false;
}

// The switch that gets this process past the blocking, as the reason to close it; empty when
// there is none.
std::string bypassSwitch(os::System& sys, const os::Proc& p, bool chromium) {
  // The program's own name comes first; "--" ends the switches.
  for (size_t i = 1; i < p.Args.size(); ++i) {
    if (p.Args[i] == "--") break;
    std::optional<Switch> s = switchOf(p.Args[i]);
    if (!s) continue;
    if (oneOf(s->name, kResolverSwitches) || (chromium && oneOf(s->name, kProxySwitches))) {
      return "started with --" + s->name;
    }
    if (!chromium || !oneOf(s->name, kExtensionSwitches)) continue;
    std::string_view folders = s->value;
    while (!folders.empty()) {
      size_t comma = folders.find(',');
      std::string_view folder = folders.substr(0, comma);
      if (!folder.empty() && proxyExtension(sys, p.PID, folder)) {
        return "started with --" + s->name + " of a proxy extension";
      }
      if (comma == std::string_view::npos) break;
      folders.remove_prefix(comma + 1);
    }
  }
  return "";
}

// Whether the name and folder rules select a process; `n` is its normal name.
bool blockedByName(const std::string& n, std::string_view path) {
  if (n.empty()) return false;
  std::string p(path);
  for (char& c : p) c = c == '/' ? '\\' : AsciiLower(c);

  // Alternative browsers are caught by their folder before the spared names are considered,
  // since some of them run under a main browser's executable name. This program never is.
  if (n != "keldrin.exe" && n != "keldrin" &&
      (containsAny(p, sites::kBrowserDirs) || containsAny(p, sites::kBrowserDirsLinux))) {
    return true;
  }
  if (neverClose().contains(n)) return false;
  if (blockedApps().contains(n)) return true;
  return containsAny(p, sites::kGameDirs) || containsAny(p, sites::kGameDirsLinux);
}

}  // namespace

bool Blocked(std::string_view name, std::string_view path) {
  return blockedByName(normalName(name), path);
}

Judgement Judge(os::System& sys, const os::Proc& p) {
  const std::string n = normalName(p.Name);
  if (blockedByName(n, p.Path)) return {true, ""};
  // Another name it goes by, whatever its file is called: spared names spare only by the file's
  // own name, so a copy of a blocked program named as a main browser is closed too.
  const std::vector<std::string> others = otherNames(p, n);
  for (const std::string& other : others) {
    if (blockedApps().contains(other)) return {true, other};
  }
  if (std::string product = normalName(p.ProductName); blockedProducts().contains(product)) {
    return {true, std::string(p.ProductName)};
  }
  bool chromium = chromiumFamily().contains(n);
  for (const std::string& other : others) chromium = chromium || chromiumFamily().contains(other);
  if (std::string why = bypassSwitch(sys, p, chromium); !why.empty()) return {true, why};
  return {};
}

std::vector<Closed> EnforceApps(os::System& sys, const state::State& s,
                                std::vector<Refusal>* refused) {
  std::vector<Closed> closed;
  if (!ShouldBlock(s)) return closed;
  Result<std::vector<os::Proc>> procs = sys.Processes();
  if (!procs) return closed;
  for (const os::Proc& proc : *procs) {
    // The idle and system processes on Windows.
    if (proc.PID <= 4) continue;
    Judgement j = Judge(sys, proc);
    if (!j.close) continue;
    // With games allowed, only what gets a browser past the blocking of sites is closed.
    if (s.AppsAllowed && !j.why.starts_with("started with --")) continue;
    // A process that ended meanwhile or refuses termination is met again on the next call.
    if (Error err = sys.Kill(proc.PID)) {
      if (refused != nullptr) refused->push_back({proc.PID, proc.Name, err.message()});
      continue;
    }
    closed.push_back({proc.Name, std::move(j.why)});
  }
  return closed;
}

}  // namespace keldrin::engine
