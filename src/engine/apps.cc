#include "engine/apps.h"

#include <array>
#include <cstddef>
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

const NameSet& neverClose() {
  static const NameSet set = toSet(sites::kNeverClose, sites::kNeverCloseLinux);
  return set;
}

const NameSet& blockedApps() {
  static const NameSet set = toSet(sites::kBlockedApps, sites::kBlockedAppsLinux);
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

}  // namespace

bool Blocked(std::string_view name, std::string_view path) {
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  if (name.empty()) return false;
  std::string n(name);
  for (char& c : n) c = AsciiLower(c);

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

std::vector<std::string> EnforceApps(os::System& sys, const state::State& s,
                                     std::vector<Refusal>* refused) {
  std::vector<std::string> closed;
  if (!ShouldBlock(s) || s.AppsAllowed) return closed;
  Result<std::vector<os::Proc>> procs = sys.Processes();
  if (!procs) return closed;
  for (const os::Proc& proc : *procs) {
    // The idle and system processes on Windows.
    if (proc.PID <= 4) continue;
    if (!Blocked(proc.Name, proc.Path)) continue;
    // A process that ended meanwhile or refuses termination is met again on the next call.
    if (Error err = sys.Kill(proc.PID)) {
      if (refused != nullptr) refused->push_back({proc.PID, proc.Name, err.message()});
      continue;
    }
    closed.push_back(proc.Name);
  }
  return closed;
}

}  // namespace keldrin::engine
