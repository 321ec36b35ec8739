#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/path.h"
#include "os/file.h"
#include "platform/posix/posix.h"
#include "platform/posix/unique_fd.h"

namespace keldrin::os {
namespace {

namespace posix = platform::posix;

mode_t modeFor(FileAccess access) { return access == FileAccess::kOwner ? 0600 : 0644; }

// The folder that holds `path`, opened without following a link, and the file's name in it.
// Every name is then reached through the folder's descriptor: a link planted in place of the
// folder itself (the data folder, made by a user before the install) carries no write elsewhere.
struct Folder {
  Result<int> fd;
  std::string name;
};

Folder folderOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return {fd, path.filename().native()};
  // With O_DIRECTORY, Linux answers ENOTDIR for a link rather than ELOOP.
  int err = errno;
  struct stat st {};
  if (err == ELOOP || (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return {Fail(PathText(dir) + " is a link to another place, which is not written through"), {}};
  }
  return {std::unexpected(posix::PathError("open", dir, err)), {}};
}

Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A name beside `name` that nobody can have prepared: "<name>.tmp-" and eight random hex digits.
std::string tempName(const std::string& name) {
  static thread_local std::mt19937 random{std::random_device{}()};
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
  return name + suffix;
}

}  // namespace

Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                          FileAccess access) {
  Folder folder = folderOf(path);
  if (!folder.fd) return folder.fd.error();
  posix::UniqueFd dir(*folder.fd);
  mode_t mode = modeFor(access);
  std::string temp;
  int fd = -1;
  // O_EXCL with O_NOFOLLOW: a file or link already at the name (planted, or left by a crash) is
  // never opened; another name is tried instead.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = tempName(folder.name);
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
    if (fd < 0 && errno != EEXIST)
      return posix::PathError("create", path.parent_path() / temp, errno);
  }
  const std::filesystem::path tempPath = path.parent_path() / temp;
  if (fd < 0) return posix::PathError("create", tempPath, EEXIST);
  posix::UniqueFd file(fd);
  Error err;
  // The umask took bits away at creation; the mode is the program's choice, not the caller's.
  if (::fchmod(fd, mode) != 0) err = posix::PathError("chmod", tempPath, errno);
  if (!err) err = writeAll(fd, data, tempPath);
  // Without the flush a power cut right after the rename can leave an empty file in place of
  // the old, good one.
  if (!err && ::fsync(fd) != 0) err = posix::PathError("sync", tempPath, errno);
  if (int e = file.Close(); e != 0 && !err) err = posix::PathError("close", tempPath, e);
  if (!err && ::renameat(dir.get(), temp.c_str(), dir.get(), folder.name.c_str()) != 0) {
    err =
        Error("rename " + PathText(tempPath) + " " + PathText(path) + ": " + std::strerror(errno));
  }
  if (err) ::unlinkat(dir.get(), temp.c_str(), 0);
  return err;
}

Error AppendToFile(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  Folder folder = folderOf(path);
  if (!folder.fd) return folder.fd.error();
  posix::UniqueFd dir(*folder.fd);
  const char* name = folder.name.c_str();
  mode_t mode = modeFor(access);
  for (int attempt = 0;; ++attempt) {
    // The first attempt takes the file that is there; after one was removed, only a new one.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (attempt > 0 ? O_EXCL : 0);
    int fd = ::openat(dir.get(), name, flags, mode);
    if (fd < 0) {
      // ELOOP: a symbolic link stands at the path.
      if (errno == ELOOP && attempt == 0 && ::unlinkat(dir.get(), name, 0) == 0) continue;
      return posix::PathError("open", path, errno);
    }
    posix::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return posix::PathError("stat", path, errno);
    // A hard link to another file, or a file someone else made, would have the program write
    // where it never meant to: the name is removed (what it named stays as it was) and a file of
    // the program's own made in its place.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
      if (attempt == 0 && ::unlinkat(dir.get(), name, 0) == 0) continue;
      return posix::PathError("open", path, EPERM);
    }
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
      return posix::PathError("chmod", path, errno);
    }
    if (Error err = writeAll(fd, data, path)) return err;
    if (int e = file.Close(); e != 0) return posix::PathError("close", path, e);
    return Error();
  }
}

Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  Folder source = folderOf(from);
  if (!source.fd) return source.fd.error();
  posix::UniqueFd sourceDir(*source.fd);
  Folder target = folderOf(to);
  if (!target.fd) return target.fd.error();
  posix::UniqueFd targetDir(*target.fd);
  if (::renameat(sourceDir.get(), source.name.c_str(), targetDir.get(), target.name.c_str()) != 0) {
    return Error("rename " + PathText(from) + " " + PathText(to) + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace keldrin::os

namespace keldrin::platform::posix {

Result<FolderLock> FolderLock::Take(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", dir, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(PathError("lock", dir, errno));
  }
  return FolderLock(std::move(fd));
}

Error ReplaceFile(const std::filesystem::path& file, const std::filesystem::path& temp,
                  std::string_view data, mode_t mode) {
  // A temporary file left by a write that was cut short is stale: start afresh. Whatever stands
  // at the name by the time it is created (a link planted in between) makes it fail, never
  // followed.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return PathError("remove", temp, errno);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("create", temp, errno);
  UniqueFd out(fd);
  Error err;
  if (::fchmod(fd, mode) != 0) err = PathError("chmod", temp, errno);
  if (!err) err = os::writeAll(fd, data, temp);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", temp, errno);
  if (int e = out.Close(); e != 0 && !err) err = PathError("close", temp, e);
  if (!err) err = os::RenameReplacing(temp, file);
  if (err) ::unlink(temp.c_str());
  return err;
}

Error MakeFolders(const std::filesystem::path& dir, mode_t mode,
                  std::vector<std::filesystem::path>* made) {
  // Every pass asks for the folders it writes in, which are there nearly always.
  struct stat there {};
  if (::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return Error();
  std::filesystem::path sofar;
  for (const std::filesystem::path& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      if (made != nullptr) made->push_back(sofar);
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
