#include "platform/posix/hosts_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "os/hosts_file.h"
#include "platform/posix/posix.h"

namespace keldrin::platform::posix {
namespace {

// Another program may hold things up for a moment: a few tries before reporting; the next pass
// tries again anyway.
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kWait{300};

// The new text is written here first, beside the hosts file, so that a rename can put it in
// place: the same folder is the same file system. Where the two can be exchanged, the old file
// stays here until what was appended to it late is carried over.
constexpr std::string_view kTempName = ".hosts.keldrin-new";

// A file descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closed here where a failed close (a write the kernel could not finish) must be seen.
  Error close(const std::filesystem::path& path) {
    int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? Error() : PathError("close", path, errno);
  }

 private:
  int fd_;
};

Error notRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + PathText(path) + ": not a regular file");
}

// Opens the file without waiting on a FIFO (whose open would wait for a writer, and hang every
// pass) and refuses anything but a regular file, which a device (never ending) is not either.
// nullopt when it does not exist and `flags` do not create it.
Result<std::optional<Fd>> openRegular(const std::filesystem::path& path, int flags,
                                      std::string_view op) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) return std::optional<Fd>();
    return std::unexpected(PathError("open", path, errno));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError(op, path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(op, path));
  return std::optional<Fd>(std::move(file));
}

// The whole file from its start, whatever the descriptor's position.
Result<std::string> readAll(const Fd& file, const std::filesystem::path& path) {
  struct stat st {};
  size_t size =
      ::fstat(file.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size, so that a file that grew meanwhile is read to its end too.
  std::string data(size + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n =
        ::pread(file.get(), data.data() + used, data.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

// What the file holds now: "" when it does not exist.
Result<std::string> current(const std::filesystem::path& path) {
  Result<std::optional<Fd>> file = openRegular(path, O_RDONLY, "read");
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::string();
  return readAll(**file, path);
}

Error writeAt(const Fd& file, std::string_view text, off_t at, const std::filesystem::path& path) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(file.get(), text.data(), text.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return Error();
}

// A new file of our own at `path`, never through a link planted there: a leftover of an earlier
// run (killed before its rename) is removed first.
Result<Fd> createNew(const std::filesystem::path& path) {
  for (int tries = 0;; ++tries) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST || tries > 0 || ::unlink(path.c_str()) != 0) {
      return std::unexpected(PathError("create", path, errno));
    }
  }
}

// Makes the folder's entries (a rename, a new or removed file) last through a power cut.
void syncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Nothing to do about a failure: the change is made and seen by every reader; only its
  // surviving a power cut in the next seconds is at stake.
  (void)::fsync(fd);
  ::close(fd);
}

// Removes the file on every way out, unless kept.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Keeps the text that an in-place write is about to put in the hosts file, before it starts:
// through a file of its own and a rename, so the copy is whole or absent.
Error keepPending(const std::filesystem::path& pending, std::string_view text) {
  if (Error err = MakeFolders(pending.parent_path(), 0755)) return err;
  std::filesystem::path temp = pending;
  temp += ".new";
  RemoveUnlessKept removeTemp(temp);
  Result<Fd> file = createNew(temp);
  if (!file) return file.error();
  if (Error err = writeAt(*file, text, 0, temp)) return err;
  if (::fsync(file->get()) != 0) return PathError("sync", temp, errno);
  if (Error err = file->close(temp)) return err;
  if (::rename(temp.c_str(), pending.c_str()) != 0) return PathError("rename", temp, errno);
  removeTemp.keep();
  syncFolder(pending.parent_path());
  return Error();
}

// Adds `text` at the end of the file, flushed; `flags` are added to those of the open.
Error appendTo(const std::filesystem::path& path, std::string_view text, int flags) {
  Result<std::optional<Fd>> file = openRegular(path, O_WRONLY | O_APPEND | flags, "write");
  if (!file) return file.error();
  if (!*file) return PathError("write", path, ENOENT);
  while (!text.empty()) {
    ssize_t n = ::write((*file)->get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync((*file)->get()) != 0) return PathError("sync", path, errno);
  return Error();
}

// Bytes appended to the old file after its last comparison (by a program that opened it before the
// rename and wrote after it) would be lost with it: they go to the end of the new one.
void carryLateAppends(const Fd& old, std::string_view compared,
                      const std::filesystem::path& hosts) {
  Result<std::string> now = readAll(old, hosts);
  if (!now || os::CompareHosts(*now, compared) != os::HostsSince::kAppended) return;
  // Nothing more to do about a failure: the write itself is done.
  (void)appendTo(hosts, std::string_view(*now).substr(compared.size()), O_NOFOLLOW);
}

// Puts the new file at `hosts` and the old one at `temp` in one step, where the system can; false
// where it cannot (another system, a file system without it), and a rename has to do.
bool exchange(const std::filesystem::path& temp, const std::filesystem::path& hosts) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, hosts.c_str(), RENAME_EXCHANGE) == 0;
#else
  return false;
#endif
}

// The replacement: a new file with the text and the original's owner, mode and extended
// attributes (ACLs, security labels), checked against `expected` at the last moment and renamed
// over the original. Readers see the old file or the new one; a crash leaves one of them and at
// worst the temporary file, which the next write removes.
Result<os::HostsWrite> replace(const std::filesystem::path& hosts, const struct stat* original,
                               std::string_view text, std::optional<std::string_view> expected) {
  const std::filesystem::path temp = hosts.parent_path() / kTempName;
  RemoveUnlessKept removeTemp(temp);
  Result<Fd> file = createNew(temp);
  if (!file) return std::unexpected(file.error());
  mode_t mode = 0644;
  if (original != nullptr) {
    mode = original->st_mode & 07777;
    if ((original->st_uid != ::geteuid() || original->st_gid != ::getegid()) &&
        ::fchown(file->get(), original->st_uid, original->st_gid) != 0) {
      return std::unexpected(PathError("chown", temp, errno));
    }
    Result<std::optional<Fd>> from = openRegular(hosts, O_RDONLY, "read");
    if (!from) return std::unexpected(from.error());
    if (*from) {
      if (Error err = CopyExtendedAttributes((*from)->get(), file->get(), temp)) {
        return std::unexpected(err);
      }
    }
  }
  // Set, not asked of open(), which the umask would cut down.
  if (::fchmod(file->get(), mode) != 0) return std::unexpected(PathError("chmod", temp, errno));
  if (Error err = writeAt(*file, text, 0, temp)) return std::unexpected(err);
  if (::fsync(file->get()) != 0) return std::unexpected(PathError("sync", temp, errno));

  // The pass read the file a while ago: a line the user saved since must not be lost. From the
  // last of these reads to the rename is the only window left, a few microseconds.
  std::optional<Fd> old;
  std::string want;
  if (expected) {
    want = *expected;
    off_t end = static_cast<off_t>(text.size());
    for (int round = 0;; ++round) {
      Result<std::optional<Fd>> now = openRegular(hosts, O_RDONLY, "read");
      if (!now) return std::unexpected(now.error());
      Result<std::string> held = *now ? readAll(**now, hosts) : std::string();
      if (!held) return std::unexpected(held.error());
      os::HostsSince since = os::CompareHosts(*held, want);
      if (since == os::HostsSince::kSame) {
        old = std::move(*now);
        break;
      }
      if (since == os::HostsSince::kChanged || round == os::kHostsCatchUps)
        return os::HostsWrite::kChanged;
      std::string_view added = std::string_view(*held).substr(want.size());
      if (Error err = writeAt(*file, added, end, temp)) return std::unexpected(err);
      if (::fsync(file->get()) != 0) return std::unexpected(PathError("sync", temp, errno));
      end += static_cast<off_t>(added.size());
      want = std::move(*held);
    }
  }
  if (Error err = file->close(temp)) return std::unexpected(err);
  // Exchanged rather than renamed over where it can be: should the program die before the late
  // lines are carried over, the old file is still there for the next read to take them from.
  const bool exchanged = old && exchange(temp, hosts);
  if (!exchanged && ::rename(temp.c_str(), hosts.c_str()) != 0) {
    return std::unexpected(PathError("rename", temp, errno));
  }
  if (old) carryLateAppends(*old, want, hosts);
  if (exchanged) ::unlink(temp.c_str());
  removeTemp.keep();
  syncFolder(hosts.parent_path());
  return os::HostsWrite::kWritten;
}

// Writes the file where it is: for a hosts file that a rename cannot replace (a bind mount, as
// containers have, or a link). The text is kept at `pending` first, so that a write cut short
// here is finished by the next read; without `expected` it is already there.
Result<os::HostsWrite> writeInPlace(const std::filesystem::path& hosts,
                                    const std::filesystem::path& pending, std::string_view text,
                                    std::optional<std::string_view> expected) {
  Result<std::optional<Fd>> opened = openRegular(hosts, O_RDWR | O_CREAT, "write");
  if (!opened) return std::unexpected(opened.error());
  Fd file = std::move(**opened);
  std::string full(text);
  if (expected) {
    // Compared once more after the copy is kept, so that nothing appended while it was written
    // is written over.
    std::string want(*expected);
    bool kept = false;
    for (int round = 0;; ++round) {
      Result<std::string> now = readAll(file, hosts);
      if (!now) return std::unexpected(now.error());
      os::HostsSince since = os::CompareHosts(*now, want);
      if (since == os::HostsSince::kSame && kept) break;
      if (since == os::HostsSince::kChanged || round == os::kHostsCatchUps) {
        if (kept) ::unlink(pending.c_str());
        return os::HostsWrite::kChanged;
      }
      if (since == os::HostsSince::kAppended) {
        full.append(*now, want.size());
        want = std::move(*now);
      }
      if (Error err = keepPending(pending, full)) return std::unexpected(err);
      kept = true;
    }
  }
  // Over the old bytes and then cut to length, rather than cut first: a crash in between leaves
  // the old end behind the new start, not an empty file (and the copy mends it either way).
  if (Error err = writeAt(file, full, 0, hosts)) return std::unexpected(err);
  if (::ftruncate(file.get(), static_cast<off_t>(full.size())) != 0) {
    return std::unexpected(PathError("truncate", hosts, errno));
  }
  if (::fsync(file.get()) != 0) return std::unexpected(PathError("sync", hosts, errno));
  if (Error err = file.close(hosts)) return std::unexpected(err);
  // A copy left behind would only make the next read write this same text again.
  ::unlink(pending.c_str());
  return os::HostsWrite::kWritten;
}

Result<os::HostsWrite> writeOnce(const std::filesystem::path& hosts,
                                 const std::filesystem::path& pending, std::string_view text,
                                 std::optional<std::string_view> expected) {
  struct stat st {};
  bool exists = ::lstat(hosts.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(PathError("write", hosts, errno));
  // A link is written through: replacing it by a file would change how the system is set up.
  if (!exists || !S_ISLNK(st.st_mode)) {
    if (exists && !S_ISREG(st.st_mode)) return std::unexpected(notRegular("write", hosts));
    Result<os::HostsWrite> replaced = replace(hosts, exists ? &st : nullptr, text, expected);
    // Any failure to replace (a mount point answers EBUSY, a file system may refuse the owner
    // or a label) leaves the file as it was: writing in place may still work.
    if (replaced) return replaced;
  }
  return writeInPlace(hosts, pending, text, expected);
}

Result<os::HostsWrite> writeWithRetries(const std::filesystem::path& hosts,
                                        const std::filesystem::path& pending, std::string_view text,
                                        std::optional<std::string_view> expected) {
  // A sandbox root may not have its etc folder yet; the real one always has. A failure shows in
  // the write below.
  (void)MakeFolders(hosts.parent_path(), 0755);
  Result<os::HostsWrite> result = os::HostsWrite::kWritten;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Something other than a file at the path stays so: no point in waiting for it.
    struct stat st {};
    if (::stat(hosts.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(notRegular("write", hosts));
    }
    result = writeOnce(hosts, pending, text, expected);
    if (result) return result;
    if (attempt < kAttempts) std::this_thread::sleep_for(kWait);
  }
  return result;
}

// Carries over what a replacement cut short left undone: the lines appended to the old file after
// the writer's last look, when it died between the exchange and their carry-over. Anything at the
// name that is not a file of its own is no old file, and the next write removes it.
Error finishCarryOver(const std::filesystem::path& hosts) {
  const std::filesystem::path left = hosts.parent_path() / kTempName;
  struct stat st {};
  if (::lstat(left.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error();
  Result<std::optional<Fd>> old = openRegular(left, O_RDONLY | O_NOFOLLOW, "read");
  if (!old || !*old) return Error();
  Result<std::string> oldText = readAll(**old, left);
  if (!oldText) return Error();
  Result<std::string> now = current(hosts);
  if (!now) return now.error();
  const std::string lines = os::LinesLeftBehind(*oldText, *now);
  if (!lines.empty()) {
    if (Error err = appendTo(hosts, lines, O_CREAT)) return err;
  }
  ::unlink(left.c_str());
  return Error();
}

// Puts the text of a write in place that was cut short into the hosts file.
Error finishPending(const std::filesystem::path& hosts, const std::filesystem::path& pending) {
  // Never through a link: what it points to would end up in a file that everyone reads.
  Result<std::optional<Fd>> file = openRegular(pending, O_RDONLY | O_NOFOLLOW, "read");
  if (!file) return file.error();
  if (!*file) return Error();
  Result<std::string> text = readAll(**file, pending);
  if (!text) return text.error();
  Result<os::HostsWrite> wrote = writeWithRetries(hosts, pending, *text, std::nullopt);
  if (!wrote) {
    return Error("finish the write cut short (kept in " + PathText(pending) +
                 "): " + wrote.error().message());
  }
  ::unlink(pending.c_str());
  return Error();
}

}  // namespace

Result<std::string> ReadHostsFile(const std::filesystem::path& hosts,
                                  const std::filesystem::path& pending) {
  if (Error err = finishCarryOver(hosts)) return std::unexpected(err);
  if (Error err = finishPending(hosts, pending)) return std::unexpected(err);
  return current(hosts);
}

Result<os::HostsWrite> WriteHostsFile(const std::filesystem::path& hosts,
                                      const std::filesystem::path& pending, std::string_view text,
                                      std::string_view expected) {
  return writeWithRetries(hosts, pending, text, expected);
}

}  // namespace keldrin::platform::posix
