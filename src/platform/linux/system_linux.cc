// The Linux System: the POSIX operations, the browsers' own policy files for the registry keys
// they read, and the process list from /proc, kept while the kernel's process connector reports
// no change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "os/system.h"
#include "platform/linux/browser_policies.h"
#include "platform/linux/proc_events.h"
#include "platform/posix/posix.h"
#include "platform/posix/registry_file.h"
#include "platform/posix/system_posix.h"

namespace keldrin::platform {
namespace {

using os::Proc;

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

// Whether an executable of this name runs scripts (python3.11, perl, bash, ...).
bool isInterpreter(std::string_view name) {
  for (std::string_view prefix : {"python", "perl", "ruby"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "node", "nodejs"}) {
    if (name == shell) return true;
  }
  return false;
}

// Where earlier versions kept every registry key, in one file no browser reads.
std::filesystem::path oldStorePath() { return posix::Under("etc/keldrin/registry.json"); }

// A list key of the old store: values "1" to "n", all text.
bool isList(const registry::Key& key) {
  if (key.Values.empty()) return false;
  for (size_t i = 0; i < key.Values.size(); ++i) {
    const auto& [name, value] = key.Values[i];
    if (name != os::ItemName(i) || value.Kind != os::ValueKind::kString) return false;
  }
  return true;
}

class LinuxSystem final : public posix::PosixSystem {
 public:
  Error DeleteKey(std::string_view path) override {
    if (Error err = convertOldStore()) return err;
    if (auto place = policies::Find(path)) return policies::DeleteKey(*place);
    return PosixSystem::DeleteKey(path);
  }

  Result<os::RegValue> GetValue(std::string_view path, std::string_view name) override {
    if (Error err = convertOldStore()) return std::unexpected(err);
    if (auto place = policies::Find(path)) return policies::Get(*place, name);
    return PosixSystem::GetValue(path, name);
  }

  Error RestoreValue(std::string_view path, std::string_view name,
                     const os::RegValue& saved) override {
    if (Error err = convertOldStore()) return err;
    auto place = policies::Find(path);
    if (!place) return PosixSystem::RestoreValue(path, name, saved);
    if (saved.Existed && saved.Kind != os::ValueKind::kOther) {
      return policies::Set(*place, name, saved.Kind, saved.Str, saved.Num);
    }
    return policies::DeleteValue(*place, name);
  }

  Error SetList(std::string_view path, std::span<const std::string> items) override {
    if (Error err = convertOldStore()) return err;
    if (auto place = policies::Find(path)) return policies::ReplaceKey(*place, items);
    return PosixSystem::SetList(path, items);
  }

  Error SetValue(const os::Value& v) override {
    if (Error err = convertOldStore()) return err;
    if (auto place = policies::Find(v.Path)) {
      return policies::Set(*place, v.Name, v.Kind, v.Str, v.Num);
    }
    return PosixSystem::SetValue(v);
  }

  Result<std::vector<Proc>> Processes() override {
    MutexLock lock(mu_);
    // While the kernel reports no new process, no program started and no process ended, the
    // last list still holds, and the watch's look every two seconds costs one read of a socket.
    const bool changed = events_.Changed();
    if (last_ && !changed) return *last_;
    last_.reset();
    Result<std::vector<Proc>> procs = scan();
    // Ended processes are not listed, so one collected later (which the kernel does not report)
    // changes nothing that was kept.
    if (procs && events_.Listening()) last_ = *procs;
    return procs;
  }

 private:
  // Moves what an earlier version's single registry file holds to where it lives now (a
  // browser's key to the browser's file, any other to the store of unmapped keys), once, then
  // deletes it. Until that has worked, every registry operation fails with its reason: reading
  // or writing past the values it holds would lose them.
  Error convertOldStore() EXCLUDES(convertMu_) {
    // Every registry operation of a pass asks; once the old file is gone, no version writes it
    // again.
    if (oldStoreGone_.load(std::memory_order_acquire)) return Error();
    const std::filesystem::path old = oldStorePath();
    struct stat st {};
    if (::stat(old.c_str(), &st) != 0 && errno == ENOENT) {
      oldStoreGone_.store(true, std::memory_order_release);
      return Error();
    }
    MutexLock lock(convertMu_);
    Result<std::vector<registry::Key>> keys = registry::ReadAll(old);
    if (!keys) return Error("convert " + keys.error().message());
    for (const registry::Key& key : *keys) {
      if (Error err = convertKey(key))
        return Error("convert " + PathText(old) + ": " + err.message());
    }
    if (::unlink(old.c_str()) != 0 && errno != ENOENT)
      return posix::PathError("remove", old, errno);
    // Its folder held nothing else of ours; another program's file there keeps it.
    ::rmdir(old.parent_path().c_str());
    oldStoreGone_.store(true, std::memory_order_release);
    return Error();
  }

  Error convertKey(const registry::Key& key) {
    auto place = policies::Find(key.Path);
    if (place && isList(key)) {
      std::vector<std::string> items;
      for (const auto& [name, value] : key.Values) items.push_back(value.Str);
      return policies::ReplaceKey(*place, items);
    }
    for (const auto& [name, value] : key.Values) {
      // Other kinds can only have come from a hand edit; there is nothing to write them as.
      if (value.Kind == os::ValueKind::kOther) continue;
      // What another administrator set in a shared file stays.
      Result<os::RegValue> there =
          place ? policies::Get(*place, name) : PosixSystem::GetValue(key.Path, name);
      if (!there) return there.error();
      if (there->Existed) continue;
      Error err = place ? policies::Set(*place, name, value.Kind, value.Str, value.Num)
                        : PosixSystem::SetValue({key.Path, name, value.Kind, value.Str, value.Num});
      if (err) return err;
    }
    return Error();
  }

  Mutex convertMu_;  // one conversion at a time within the process
  std::atomic<bool> oldStoreGone_{false};

  // What this adapter keeps between calls only spares work: the last list of processes while
  // the kernel reports no change, and what was read of kernel threads.
  struct NoExe {
    ino_t inode;
    std::string name;
    bool kernelThread;
  };

  // Looks at every /proc entry. A process that has ended and waits for its parent to collect it
  // (a zombie) is left out: there is nothing to close, and the watch would close it again every
  // two seconds.
  Result<std::vector<Proc>> scan() REQUIRES(mu_) {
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
        // A script runs as its interpreter (Lutris as python3), and the kernel names the
        // process after the script: that name says which program it is.
        if (isInterpreter(p.Name)) {
          if (std::optional<Stat> st = readStat(name); st && !st->comm.empty()) p.Name = st->comm;
        }
        procs.push_back(std::move(p));
        continue;
      }
      const bool noExe = n < 0 && errno == ENOENT;
      // No executable (a kernel thread or a zombie), or not ours to read: the kernel's short
      // name has to do.
      std::optional<Stat> st = readStat(name);
      if (!st || st->ended) continue;
      p.Name = st->comm;
      if (noExe) seenWithoutExe.emplace(pid, NoExe{entry->d_ino, p.Name, st->kernelThread});
      procs.push_back(std::move(p));
    }
    withoutExe_ = std::move(seenWithoutExe);
    return procs;
  }

  struct Stat {
    std::string comm;
    bool kernelThread;
    bool ended;  // a zombie with no thread left running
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
    // A program whose first thread ended while others go on shows as a zombie too: it still runs.
    const bool ended = (state == 'Z' || state == 'X') && threadsOf(pid) <= 1;
    return Stat{line.substr(open + 1, close - open - 1), (flags & kKernelThread) != 0, ended};
  }

  // The threads of a process still running, from /proc/PID/status; 0 when it cannot be read.
  static int threadsOf(const std::string& pid) {
    Result<std::optional<std::string>> text = posix::ReadFileIfExists("/proc/" + pid + "/status");
    if (!text || !*text) return 0;
    size_t at = (*text)->find("\nThreads:");
    if (at == std::string::npos) return 0;
    return std::atoi((*text)->c_str() + at + std::strlen("\nThreads:"));
  }

  Mutex mu_;
  // The processes without an executable seen by the last scan, by pid.
  std::unordered_map<uint32_t, NoExe> withoutExe_ GUARDED_BY(mu_);
  ProcEvents events_ GUARDED_BY(mu_);
  // The last scan's list while no event has come since (and it held no zombie).
  std::optional<std::vector<Proc>> last_ GUARDED_BY(mu_);
};

}  // namespace
}  // namespace keldrin::platform

namespace keldrin::os {

std::unique_ptr<System> NewSystem() { return std::make_unique<platform::LinuxSystem>(); }

}  // namespace keldrin::os
