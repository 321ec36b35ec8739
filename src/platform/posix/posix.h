// Small helpers shared by the POSIX platform files: the sandbox root, error texts from errno,
// whole-file reads and folder creation. Internal to src/platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "platform/posix/unique_fd.h"

namespace keldrin::platform::posix {

// "op path: message", the one shape of every error text of this layer.
inline Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + PathText(path) + ": " + std::strerror(err));
}

// The root under which every system file lives: $KELDRIN_ROOT, or "/" when unset or empty. Read
// on every call, so tests and sandboxed demos can point it elsewhere at any time.
inline std::filesystem::path Root() {
  const char* root = std::getenv("KELDRIN_ROOT");
  return (root != nullptr && *root != '\0') ? std::filesystem::path(root)
                                            : std::filesystem::path("/");
}

// A path below the root: Under("etc/hosts") is /etc/hosts on the real machine.
inline std::filesystem::path Under(std::string_view relative) { return Root() / relative; }

// Whether the root is the machine's own "/". Only then are system services (systemd, the
// resolver) touched: a sandbox has none of its own, and its tests must not reach the real ones.
inline bool IsSystemRoot() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(Root(), ec);
  if (ec) root = Root().lexically_normal();
  return root == "/";
}

// The whole file, byte for byte; nullopt when it does not exist. A file larger than `limit` bytes
// is an error, and is not read into memory: files that have no business being large (policy
// files, the registry store) are read with a limit.
inline Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path,
                                                           size_t limit = SIZE_MAX) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(PathError("open", path, errno));
  }
  auto tooLarge = [&] {
    return Error("read " + PathText(path) + ": larger than " +
                 (limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                         : std::to_string(limit) + " bytes"));
  };
  // Read straight into a string of the file's size (one read for a regular file, no regrowing);
  // the loop still takes a file that grows meanwhile, or one that reports no size (/proc).
  struct stat st {};
  size_t size = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size > limit) return std::unexpected(tooLarge());
  // A file that reports no size starts with room for what /proc's small files hold.
  constexpr size_t kUnknownSize = 1024;
  size_t room = size > 0 ? size + 1 : kUnknownSize;
  if (limit != SIZE_MAX) room = std::min(room, limit + 1);
  std::string data(room, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      // Grown past its limit while being read: stop before holding more.
      if (used > limit) return std::unexpected(tooLarge());
      data.resize(std::min(data.size() * 2, limit == SIZE_MAX ? SIZE_MAX : limit + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  fd.reset();
  if (used > limit) return std::unexpected(tooLarge());
  data.resize(used);
  return std::optional<std::string>(std::move(data));
}

// The kernel marks an executable replaced or removed since it started with " (deleted)" in its
// /proc link: that is not part of its name, and a program updated in place is the same program.
inline std::string WithoutDeletedMark(std::string target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The target of a /proc link such as /proc/PID/exe; nullopt when it cannot be read.
inline std::optional<std::string> ReadProcLink(const std::string& link) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return WithoutDeletedMark(std::move(target));
}

// An exclusive lock on a folder, held between processes (the service and a command-line process
// may both change a file in it) and released on every way out. Locking the folder rather than
// the file keeps the lock across the rename that replaces the file. (file_posix.cc)
class FolderLock {
 public:
  static Result<FolderLock> Take(const std::filesystem::path& dir);

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// Replaces `file` by `data` through the temporary file `temp` (flushed, given `mode` whatever the
// umask, renamed over the file), so that a reader sees the old file or the new one, never half
// of one. The temporary file must be on the file's file system. (file_posix.cc)
Error ReplaceFile(const std::filesystem::path& file, const std::filesystem::path& temp,
                  std::string_view data, mode_t mode);

// mkdir -p with every folder it creates at exactly `mode`, whatever the umask: the folders on the
// way to the data folder must let ordinary users through to read the page token. With `made`,
// the folders it created are added to it, outermost first. (file_posix.cc)
Error MakeFolders(const std::filesystem::path& dir, mode_t mode,
                  std::vector<std::filesystem::path>* made = nullptr);

// File calls that each Unix spells its own way (Linux's in platform/linux/files_linux.cc). A
// Unix without a version of its own gets files_fallback.cc, which keeps every file as it is.
//
// Copies every extended attribute (ACLs, security labels) of the open file `from` to the open
// file `to`, named `toPath` in errors. A file system without them has none to copy; where they
// cannot be copied, an error (a file that replaced the other would lose them).
Error CopyExtendedAttributes(int from, int to, const std::filesystem::path& toPath);
// Puts the file at `from` at `to` and the one at `to` at `from` in one step; false where the
// system or the file system cannot, and nothing changed.
bool ExchangeFiles(const std::filesystem::path& from, const std::filesystem::path& to);

// Starts the program (a path, or a name looked up on the PATH) with argv exactly `program,
// args...`, no shell, standard streams on /dev/null and no other descriptor inherited; returns its
// pid for the caller to wait for. A program that cannot be started is an error. (process_posix.cc)
Result<pid_t> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace keldrin::platform::posix
