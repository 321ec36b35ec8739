// The Linux stand-in for the engine's System: the hosts file, the resolver, a file-backed registry
// and /proc, with every file below $KELDRIN_ROOT (read on every call).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "engine/system.h"
#include "platform/linux/posix.h"
#include "platform/linux/proc_events.h"
#include "platform/linux/registry_linux.h"
#include "platform/process.h"

namespace keldrin::engine {
namespace {

namespace posix = platform::posix;
namespace registry = platform::registry;

constexpr int kHostsWriteAttempts = 5;
constexpr std::chrono::milliseconds kHostsWriteWait{300};

std::filesystem::path hostsPath() { return posix::Under("etc/hosts"); }
std::filesystem::path registryPath() { return posix::Under("etc/keldrin/registry.json"); }

// Truncates and writes the file where it is. Not through a temporary file and a rename: /etc/hosts
// is often a bind mount (containers), which a rename cannot replace.
Error writeInPlace(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return posix::PathError("open", path, errno);
  Error err;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = posix::PathError("write", path, errno);
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd) != 0) err = posix::PathError("flush", path, errno);
  if (::close(fd) != 0 && !err) err = posix::PathError("close", path, errno);
  return err;
}

// Whether an executable of that name is on the PATH.
bool onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string file =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A pid from a /proc entry name: all digits, no overflow; 0 for anything else.
uint32_t pidOf(const char* name) {
  uint64_t pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    pid = pid * 10 + static_cast<uint64_t>(*c - '0');
    if (pid > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(pid);
}

class LinuxSystem final : public System {
 public:
  Error DeleteKey(std::string_view path) override {
    return registry::DeleteKey(registryPath(), path);
  }

  void FlushDNS() override {
    // A sandbox's hosts file is not the resolver's, and the real cache is not ours to clear
    // there (nor should a demo run by a user ask for the rights to).
    if (!posix::IsSystemRoot() || !onPath("resolvectl")) return;
    (void)platform::RunHidden("resolvectl", {"flush-caches"});
  }

  Result<state::SavedValue> GetValue(std::string_view path, std::string_view name) override {
    return registry::Get(registryPath(), path, name);
  }

  Error Kill(uint32_t pid) override {
    std::string what = "kill " + std::to_string(pid);
    // kill() reads 0 as "our process group" and negative numbers as other groups: never let an id
    // from the process list turn into one of those.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
      return Error(what + ": " + std::strerror(ESRCH));
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      return Error(what + ": " + std::strerror(errno));
    }
    return Error();
  }

  Result<std::vector<Proc>> Processes() override {
    MutexLock lock(mu_);
    // While the kernel reports no new process, no program started and no process ended, the
    // last list still holds, and the watch's look every two seconds costs one read of a socket.
    const bool changed = events_.Changed();
    if (last_ && !changed) return *last_;
    last_.reset();
    bool zombies = false;
    Result<std::vector<Proc>> procs = scan(&zombies);
    // A zombie leaves the list when its parent collects it, which the kernel does not report.
    if (procs && !zombies && events_.Listening()) last_ = *procs;
    return procs;
  }

  Result<std::string> ReadHosts() override {
    Result<std::optional<std::string>> text = posix::ReadFileIfExists(hostsPath());
    if (!text) return std::unexpected(text.error());
    return text->value_or("");
  }

  std::vector<std::string> Resolve(std::string_view host) override {
    std::vector<std::string> out;
    if (host.empty() || host.find('\0') != std::string_view::npos) return out;
    // Both families, as the Windows resolver answers: an IPv4-mapped IPv6 address counts as its
    // IPv4 address. One socket type only, or every address comes back once per type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return out;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      unsigned char b[4];
      if (a->ai_family == AF_INET) {
        std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      } else if (a->ai_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        std::memcpy(b, v6.s6_addr + 12, 4);
      } else {
        continue;
      }
      if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) continue;
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, b, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
  }

  Error RestoreValue(std::string_view path, std::string_view name,
                     const state::SavedValue& saved) override {
    if (saved.Existed && (saved.Kind == kKindString || saved.Kind == kKindNumber)) {
      return registry::Set(registryPath(), path, name, saved.Kind, saved.Str, saved.Num);
    }
    return registry::DeleteValue(registryPath(), path, name);
  }

  Error SetList(std::string_view path, std::span<const std::string> items) override {
    return registry::ReplaceKey(registryPath(), path, items);
  }

  Error SetValue(const Value& v) override {
    return registry::Set(registryPath(), v.Path, v.Name, v.Kind, v.Str, v.Num);
  }

  Error WriteHosts(std::string_view text) override {
    std::filesystem::path path = hostsPath();
    // A sandbox root may not have its etc folder yet; the real one always has.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Another program (an editor, a security tool) may hold the file for a moment: try a few
    // times before reporting; the next pass tries again anyway.
    Error err;
    for (int attempt = 1; attempt <= kHostsWriteAttempts; ++attempt) {
      err = writeInPlace(path, text);
      if (!err) return err;
      if (attempt < kHostsWriteAttempts) std::this_thread::sleep_for(kHostsWriteWait);
    }
    return err;
  }

 private:
  // What this adapter keeps between calls only spares work: the last list of processes while
  // the kernel reports no change, and what was read of kernel threads.
  struct NoExe {
    ino_t inode;
    std::string name;
    bool kernelThread;
  };

  // Looks at every /proc entry. Sets *zombies when a listed process has ended and waits to be
  // collected by its parent.
  Result<std::vector<Proc>> scan(bool* zombies) REQUIRES(mu_) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) return std::unexpected(posix::PathError("open", "/proc", errno));
    const int proc = ::dirfd(dir.get());
    std::vector<Proc> procs;
    std::unordered_map<uint32_t, NoExe> seenWithoutExe;
    while (const dirent* entry = ::readdir(dir.get())) {
      uint32_t pid = pidOf(entry->d_name);
      if (pid == 0) continue;
      std::string name(entry->d_name);
      Proc p{.PID = pid};
      // A kernel thread (two thirds of a desktop's list) has no executable and never starts a
      // program, so what was read of it once holds while it lives. Its /proc entry's inode
      // number tells that it is still the same process: a new process that gets the pid also
      // gets a new inode.
      if (auto known = withoutExe_.find(pid); known != withoutExe_.end() &&
                                              known->second.inode == entry->d_ino &&
                                              known->second.kernelThread) {
        p.Name = known->second.name;
        seenWithoutExe.insert(*known);
        procs.push_back(std::move(p));
        continue;
      }
      // The executable's link can be read for every process when we are root, and for our own
      // user's otherwise. Relative to the open /proc, which spares a path walk per process.
      char target[4096];
      ssize_t n = ::readlinkat(proc, (name + "/exe").c_str(), target, sizeof target);
      if (n > 0 && static_cast<size_t>(n) < sizeof target) {
        p.Path = posix::WithoutDeletedMark(std::string(target, static_cast<size_t>(n)));
        p.Name = std::filesystem::path(p.Path).filename().native();
        procs.push_back(std::move(p));
        continue;
      }
      const bool noExe = n < 0 && errno == ENOENT;
      // No executable (a kernel thread or a zombie), or not ours to read: the kernel's short
      // name has to do.
      std::optional<Stat> st = readStat(name);
      if (!st) continue;  // ended meanwhile
      p.Name = st->comm;
      if (noExe) {
        seenWithoutExe.emplace(pid, NoExe{entry->d_ino, p.Name, st->kernelThread});
        if (!st->kernelThread) *zombies = true;
      }
      procs.push_back(std::move(p));
    }
    withoutExe_ = std::move(seenWithoutExe);
    return procs;
  }

  struct Stat {
    std::string comm;
    bool kernelThread;
  };

  // The short name and the kind of a process, from /proc/PID/stat: "pid (comm) state ppid pgrp
  // session tty tpgid flags ...", where comm may itself hold blanks and parentheses.
  static std::optional<Stat> readStat(const std::string& pid) {
    Result<std::optional<std::string>> text = posix::ReadFileIfExists("/proc/" + pid + "/stat");
    if (!text || !*text) return std::nullopt;
    const std::string& line = **text;
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      return std::nullopt;
    }
    unsigned flags = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %u", &state, &flags) != 2) {
      return std::nullopt;
    }
    constexpr unsigned kKernelThread = 0x00200000;  // PF_KTHREAD
    return Stat{line.substr(open + 1, close - open - 1), (flags & kKernelThread) != 0};
  }

  Mutex mu_;
  // The processes without an executable seen by the last scan, by pid.
  std::unordered_map<uint32_t, NoExe> withoutExe_ GUARDED_BY(mu_);
  posix::ProcEvents events_ GUARDED_BY(mu_);
  // The last scan's list while no event has come since (and it held no zombie).
  std::optional<std::vector<Proc>> last_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<System> NewSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace keldrin::engine
