// The Linux System: the POSIX operations, the browsers' own policy files for the registry keys
// they read, and the process list from /proc, kept while the kernel's process connector reports
// no change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "os/system.h"
#include "platform/linux/browser_policies.h"
#include "platform/linux/proc_events.h"
#include "platform/posix/posix.h"
#include "platform/posix/registry_file.h"
#include "platform/posix/system_posix.h"
#include "platform/posix/unique_fd.h"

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
    if (Error err = convertOldStore()) return err;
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
    ProcEvents::Pending pending = events_.Drain();
    if (last_ && !pending.changed) return *last_;
    last_.reset();
    bool zombies = false;
    Result<std::vector<Proc>> procs = scan(pending, &zombies);
    // A zombie leaves the list when its parent collects it, which the kernel does not report.
    if (procs && !zombies && events_.Listening()) last_ = *procs;
    return procs;
  }

  Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path,
                                      size_t maxBytes) override {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
      return Fail("read " + std::string(path) + ": not a file name");
    }
    // The kernel resolves a relative name from the process's own folder through its cwd link,
    // across mount namespaces, as the process itself would.
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::access(proc.c_str(), F_OK) != 0)
      return std::unexpected(posix::PathError("open", proc, errno));
    const std::string full = path.front() == '/' ? proc + "/root" + std::string(path)
                                                 : proc + "/cwd/" + std::string(path);
    // The name is the process's to choose: a FIFO must not hold the watch, nor a device feed it.
    // What is read is what was looked at: the same descriptor.
    posix::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(posix::PathError("open", std::string(path), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail("read " + std::string(path) + ": not a regular file");
    }
    std::string data;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(posix::PathError("read", std::string(path), errno));
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (data.size() > maxBytes) {
        return Fail("read " + std::string(path) + ": larger than " + std::to_string(maxBytes) +
                    " bytes");
      }
    }
    return data;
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
  // the kernel reports no change, and what was read of each process.
  struct Stat {
    std::string comm;
    bool kernelThread;
    uint64_t start;  // clock ticks after boot
    // Where its arguments lie in its memory: a program started in the process lays them out
    // anew (0 where the kernel shows them only to those who may trace the process).
    uint64_t argStart, argEnd;
    bool ended;  // a zombie with no thread left running
  };

  // The short name, the kind, the start and the argument area of a process, from
  // /proc/PID/stat: "pid (comm) state ppid pgrp session tty tpgid flags ... (field 22) starttime
  // ... (fields 48, 49) arg_start arg_end ...", where comm may itself hold blanks and
  // parentheses.
  static std::optional<Stat> readStat(const std::string& pid) {
    Result<std::optional<std::string>> text = posix::ReadFileIfExists("/proc/" + pid + "/stat");
    if (!text || !*text) return std::nullopt;
    const std::string& line = **text;
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      return std::nullopt;
    }
    // The fields after the name, from the state (field 3) on, separated by blanks.
    std::string_view rest = std::string_view(line).substr(close + 1);
    std::vector<std::string_view> fields;
    while (fields.size() < 47) {
      size_t begin = rest.find_first_not_of(' ');
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      size_t blank = rest.find(' ');
      fields.push_back(rest.substr(0, blank));
      rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
    }
    unsigned flags = 0;
    uint64_t start = 0;
    auto number = [](std::string_view field, auto& out) {
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
      return ec == std::errc() && end == field.data() + field.size();
    };
    if (fields.size() < 20 || !number(fields[6], flags) || !number(fields[19], start)) {
      return std::nullopt;
    }
    uint64_t argStart = 0, argEnd = 0;
    if (fields.size() >= 47 && (!number(fields[45], argStart) || !number(fields[46], argEnd))) {
      argStart = argEnd = 0;
    }
    constexpr unsigned kKernelThread = 0x00200000;  // PF_KTHREAD
    // A program whose first thread ended while others go on shows as a zombie too: it still runs.
    const char state = fields[0].empty() ? '?' : fields[0][0];
    const bool ended = (state == 'Z' || state == 'X') && threadsOf(pid) <= 1;
    return Stat{line.substr(open + 1, close - open - 1),
                (flags & kKernelThread) != 0,
                start,
                argStart,
                argEnd,
                ended};
  }

  // The threads of a process still running, from /proc/PID/status; 0 when it cannot be read.
  static int threadsOf(const std::string& pid) {
    Result<std::optional<std::string>> text = posix::ReadFileIfExists("/proc/" + pid + "/status");
    if (!text || !*text) return 0;
    size_t at = (*text)->find("\nThreads:");
    if (at == std::string::npos) return 0;
    int threads = 0;
    const char* from = (*text)->c_str() + at + std::strlen("\nThreads:");
    while (*from == ' ' || *from == '\t') ++from;
    std::from_chars(from, (*text)->c_str() + (*text)->size(), threads);
    return threads;
  }

  struct Known {
    ino_t inode;  // of its /proc entry: a new process under the same pid has another
    Proc proc;
    bool kernelThread;
    uint64_t argStart, argEnd;  // where its arguments were in its memory (see Stat)
  };

  // Looks at every /proc entry, reading what `pending` says may have changed and every process
  // not read before. Sets *zombies when a listed process has ended and waits to be collected by
  // its parent.
  Result<std::vector<Proc>> scan(const ProcEvents::Pending& pending, bool* zombies) REQUIRES(mu_) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) return std::unexpected(posix::PathError("open", "/proc", errno));
    const int proc = ::dirfd(dir.get());
    // Without the kernel's events a program started in a process (same pid, same entry) is told
    // by its stat line (see Stat): what was read of it is kept while that stays the same. Kernel
    // threads never start one.
    const bool trustKnown = events_.Listening() && !pending.lost;
    const std::unordered_set<uint32_t> renewed(pending.renewed.begin(), pending.renewed.end());
    std::vector<Proc> procs;
    std::unordered_map<uint32_t, Known> seen;
    while (const dirent* entry = ::readdir(dir.get())) {
      uint32_t pid = pidOf(entry->d_name);
      if (pid == 0) continue;
      const std::string name(entry->d_name);
      auto k = known_.find(pid);
      const bool same = k != known_.end() && k->second.inode == entry->d_ino;
      if (same && (k->second.kernelThread || (trustKnown && !renewed.contains(pid)))) {
        procs.push_back(k->second.proc);
        seen.insert(std::move(*k));
        continue;
      }
      std::optional<Stat> st = readStat(name);
      // Ended meanwhile, or ended and waiting for its parent to collect it (a zombie): there is
      // nothing to close, and the watch would close it again every two seconds.
      if (!st || st->ended) continue;
      if (same && !trustKnown && st->comm == k->second.proc.ShortName &&
          st->argStart == k->second.argStart && st->argEnd == k->second.argEnd) {
        procs.push_back(k->second.proc);
        seen.insert(std::move(*k));
        continue;
      }
      bool zombie = false, complete = false;
      Proc p = read(proc, pid, name, *st, &zombie, &complete);
      if (zombie) *zombies = true;
      // A process caught between its start and its first instructions shows no command line
      // yet: read again next time.
      if (complete)
        seen.emplace(pid, Known{entry->d_ino, p, st->kernelThread, st->argStart, st->argEnd});
      procs.push_back(std::move(p));
    }
    known_ = std::move(seen);
    return procs;
  }

  // Everything the watch needs of one process, read once, beside its stat line `st`.
  static Proc read(int proc, uint32_t pid, const std::string& name, const Stat& st, bool* zombie,
                   bool* complete) {
    Proc p{.PID = pid, .Start = st.start, .ShortName = st.comm};
    // The executable's link can be read for every process when we are root, and for our own
    // user's otherwise. Relative to the open /proc, which spares a path walk per process.
    char target[4096];
    ssize_t n = ::readlinkat(proc, (name + "/exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      p.Path = posix::WithoutDeletedMark(std::string(target, static_cast<size_t>(n)));
      p.Name = std::filesystem::path(p.Path).filename().native();
    } else {
      // No executable (a kernel thread or a zombie), or not ours to read: the kernel's short
      // name has to do.
      p.Name = st.comm;
      *zombie = n < 0 && errno == ENOENT && !st.kernelThread;
    }
    if (st.kernelThread) {
      *complete = true;
      return p;
    }
    Result<std::optional<std::string>> cmdline =
        posix::ReadFileIfExists("/proc/" + name + "/cmdline");
    if (cmdline && *cmdline) {
      const std::string& text = **cmdline;
      // Words end with a NUL; a process that rewrote its arguments may leave the last without.
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        p.Args.emplace_back(text, at, end - at);
        at = end + 1;
      }
    }
    // A zombie is read again on every scan: it must keep the list from being kept until its
    // parent collects it, which the kernel does not report.
    *complete = !p.Args.empty() && !*zombie;
    return p;
  }

  Mutex mu_;
  // What the last scan read, by pid.
  std::unordered_map<uint32_t, Known> known_ GUARDED_BY(mu_);
  ProcEvents events_ GUARDED_BY(mu_);
  // The last scan's list while no event has come since (and it held no zombie).
  std::optional<std::vector<Proc>> last_ GUARDED_BY(mu_);
};

}  // namespace
}  // namespace keldrin::platform

namespace keldrin::os {

std::unique_ptr<System> NewSystem() { return std::make_unique<platform::LinuxSystem>(); }

}  // namespace keldrin::os
