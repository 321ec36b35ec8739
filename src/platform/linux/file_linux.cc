/*
 * Writes data through to the disk and renames one file over another, with failures returned as an
 * Error that names the step, the path and the system's reason.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/path.h"
#include "platform/file.h"

namespace keldrin::platform {
namespace {

Error posixError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + PathText(path) + ": " + std::strerror(err));
}

}  // namespace

// Truncates the target at once, so a failure midway leaves it partial; 0644, less the umask,
// applies only to a file created here.
Error WriteFileSynced(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return posixError("open", path, errno);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = posixError("write", path, errno);
      break;
    }
    // A write may take only part: if 4 of 10 bytes went, the loop goes on with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without the flush a power cut right after the rename can leave an empty file in place of
  // the old, good one.
  if (!err && ::fsync(fd) != 0) err = posixError("sync", path, errno);
  // Closes after a failure too, keeping the first error.
  if (::close(fd) != 0 && !err) err = posixError("close", path, errno);
  return err;
}

// An existing target is replaced in one step; both paths must be on the same file system.
Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + PathText(from) + " " + PathText(to) + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace keldrin::platform
