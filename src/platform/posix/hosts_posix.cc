// The file operations of the hosts-file writer on a POSIX system: descriptors opened without
// hanging on what is not a file, new files that take over the owner, mode and extended attributes
// of the file they replace (a rename would otherwise drop them), and a replacement that exchanges
// the two files where the system can, so that the old one is still there after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "os/hosts_file.h"
#include "platform/posix/posix.h"
#include "platform/posix/unique_fd.h"

namespace keldrin::platform::posix {
namespace {

Error notRegular(std::string_view op, const std::filesystem::path& path) {
  return Error(std::string(op) + " " + PathText(path) + ": not a regular file");
}

// Opens the file without waiting on a FIFO (whose open would wait for a writer, and hang every
// pass) and refuses anything but a regular file, which a device (never ending) is not either.
// nullopt when it does not exist and `flags` do not create it.
Result<std::optional<UniqueFd>> openRegular(const std::filesystem::path& path, int flags,
                                            std::string_view op) {
  UniqueFd file(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) return std::optional<UniqueFd>();
    return std::unexpected(PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(PathError(op, path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(op, path));
  return std::optional<UniqueFd>(std::move(file));
}

// The whole file from its start, whatever the descriptor's position.
Result<std::string> readAll(int fd, const std::filesystem::path& path) {
  struct stat st {};
  size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size, so that a file that grew meanwhile is read to its end too.
  std::string data(size + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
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

Error writeAt(int fd, std::string_view text, off_t at, const std::filesystem::path& path) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return Error();
}

class PosixFile final : public os::HostsFiles::File {
 public:
  PosixFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::string> ReadAll() override { return readAll(fd_.get(), path_); }
  Error WriteAt(uint64_t offset, std::string_view bytes) override {
    return writeAt(fd_.get(), bytes, static_cast<off_t>(offset), path_);
  }
  Error CutTo(uint64_t size) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      return PathError("truncate", path_, errno);
    }
    return Error();
  }
  Error Reserve(uint64_t size) override {
    if (size == 0) return Error();
    // Returns the error rather than setting errno.
    const int err = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
    if (err == 0 || err == EINVAL || err == EOPNOTSUPP) return Error();
    return PathError("make room in", path_, err);
  }
  Error Sync() override {
    return ::fsync(fd_.get()) == 0 ? Error() : PathError("sync", path_, errno);
  }
  // Closed here where a failed close (a write the kernel could not finish) must be seen.
  Error Close() override {
    int err = fd_.Close();
    return err == 0 ? Error() : PathError("close", path_, err);
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

os::HostsFiles::FilePtr holding(UniqueFd fd, const std::filesystem::path& path) {
  return std::make_unique<PosixFile>(std::move(fd), path);
}

class PosixFiles final : public os::HostsFiles {
 public:
  Result<os::FileKind> Kind(const std::filesystem::path& path, bool followLinks,
                            std::string_view op) override {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      if (errno == ENOENT) return os::FileKind::kMissing;
      return std::unexpected(PathError(op, path, errno));
    }
    if (S_ISREG(st.st_mode)) return os::FileKind::kFile;
    return S_ISLNK(st.st_mode) ? os::FileKind::kLink : os::FileKind::kOther;
  }

  Result<FilePtr> OpenToRead(const std::filesystem::path& path, bool followLinks) override {
    Result<std::optional<UniqueFd>> fd =
        openRegular(path, O_RDONLY | (followLinks ? 0 : O_NOFOLLOW), "read");
    if (!fd) return fd.error();
    if (!*fd) return FilePtr();
    return holding(std::move(**fd), path);
  }

  Result<FilePtr> OpenInPlace(const std::filesystem::path& path) override {
    Result<std::optional<UniqueFd>> fd = openRegular(path, O_RDWR | O_CREAT, "write");
    if (!fd) return fd.error();
    return holding(std::move(**fd), path);
  }

  Result<FilePtr> CreateNew(const std::filesystem::path& path,
                            const std::filesystem::path& like) override {
    Result<UniqueFd> file = createNew(path);
    if (!file) return file.error();
    mode_t mode = 0644;
    struct stat original {};
    if (!like.empty() && ::lstat(like.c_str(), &original) == 0) {
      mode = original.st_mode & 07777;
      if ((original.st_uid != ::geteuid() || original.st_gid != ::getegid()) &&
          ::fchown(file->get(), original.st_uid, original.st_gid) != 0) {
        return std::unexpected(PathError("chown", path, errno));
      }
      Result<std::optional<UniqueFd>> from = openRegular(like, O_RDONLY, "read");
      if (!from) return from.error();
      if (*from) {
        if (Error err = CopyExtendedAttributes((*from)->get(), file->get(), path)) {
          return err;
        }
      }
    }
    // Set, not asked of open(), which the umask would cut down.
    if (::fchmod(file->get(), mode) != 0) return std::unexpected(PathError("chmod", path, errno));
    return holding(std::move(*file), path);
  }

  Error Append(const std::filesystem::path& path, std::string_view bytes) override {
    Result<std::optional<UniqueFd>> file =
        openRegular(path, O_WRONLY | O_APPEND | O_CREAT, "write");
    if (!file) return file.error();
    while (!bytes.empty()) {
      ssize_t n = ::write((*file)->get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("write", path, errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync((*file)->get()) != 0) return PathError("sync", path, errno);
    return Error();
  }

  // The old file can only be kept where the new one was: exchanged with it.
  Result<bool> Replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path* keep) override {
    if (keep != nullptr && *keep == from && ExchangeFiles(from, to)) return true;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(PathError("rename", from, errno));
    }
    return false;
  }

  Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
    return Error();
  }

  void Remove(const std::filesystem::path& path) override { ::unlink(path.c_str()); }

  Error MakeFolders(const std::filesystem::path& dir) override {
    return posix::MakeFolders(dir, 0755);
  }

  void SyncFolder(const std::filesystem::path& dir) override {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    // Nothing to do about a failure: the change is made and seen by every reader; only its
    // surviving a power cut in the next seconds is at stake.
    (void)::fsync(fd.get());
  }

  // The mode bits say who may write; root writes whatever they say.
  void MakeWritable(const std::filesystem::path&) override {}

  void Sleep(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }

 private:
  // A new file of our own at `path`, never through a link planted there: a leftover of an
  // earlier run (killed before its rename) is removed first.
  static Result<UniqueFd> createNew(const std::filesystem::path& path) {
    for (int tries = 0;; ++tries) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return UniqueFd(fd);
      if (errno != EEXIST || tries > 0 || ::unlink(path.c_str()) != 0) {
        return std::unexpected(PathError("create", path, errno));
      }
    }
  }
};

}  // namespace
}  // namespace keldrin::platform::posix

namespace keldrin::os {

std::unique_ptr<HostsFiles> NewHostsFiles() {
  return std::make_unique<platform::posix::PosixFiles>();
}

// The old file is kept where the new text was written: the two are exchanged. A name that starts
// with a dot stays out of a plain listing of /etc.
HostsPaths HostsPathsFor(const std::filesystem::path& hosts, const std::filesystem::path& pending) {
  std::filesystem::path temp = hosts.parent_path() / ".hosts.keldrin-new";
  return {.hosts = hosts, .temp = temp, .old = temp, .pending = pending};
}

}  // namespace keldrin::os
