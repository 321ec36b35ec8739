#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/path.h"
#include "os/file.h"
#include "platform/posix/posix.h"

namespace keldrin::os {

Error WriteFileSynced(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::posix::PathError("open", path, errno);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = platform::posix::PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without the flush a power cut right after the rename can leave an empty file in place of
  // the old, good one.
  if (!err && ::fsync(fd) != 0) err = platform::posix::PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = platform::posix::PathError("close", path, errno);
  return err;
}

Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + PathText(from) + " " + PathText(to) + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace keldrin::os

namespace keldrin::platform::posix {

Result<FolderLock> FolderLock::Take(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", dir, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return std::unexpected(PathError("lock", dir, err));
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Error ReplaceFile(const std::filesystem::path& file, const std::filesystem::path& temp,
                  std::string_view data, mode_t mode) {
  // A temporary file left by a write that was cut short is stale: start afresh.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return PathError("remove", temp, errno);
  Error err = os::WriteFileSynced(temp, data);
  if (!err && ::chmod(temp.c_str(), mode) != 0) err = PathError("chmod", temp, errno);
  if (!err) err = os::RenameReplacing(temp, file);
  if (err) ::unlink(temp.c_str());
  return err;
}

Error MakeFolders(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path sofar;
  for (const std::filesystem::path& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      if (::chmod(sofar.c_str(), mode) != 0) return PathError("chmod", sofar, errno);
    } else if (errno != EEXIST) {
      return PathError("create", sofar, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PathError("create", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("create", dir, ENOTDIR);
  return Error();
}

}  // namespace keldrin::platform::posix
