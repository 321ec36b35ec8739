// The data folder and administrator rights on every POSIX system: a folder below $KELDRIN_ROOT
// that only root may change, and the effective user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "os/data_dir.h"
#include "platform/posix/posix.h"
#include "platform/posix/unique_fd.h"

namespace keldrin::os {

std::filesystem::path DataDir() { return platform::posix::Under("var/lib/keldrin"); }

Error LockDataDir(const std::filesystem::path& dir) {
  namespace posix = platform::posix;
  if (Error err = posix::MakeFolders(dir, 0755)) return err;
  // Looked at and changed through one descriptor that did not follow a link: what is checked
  // is what gets the owner and mode.
  posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error(PathText(dir) +
                   " is a link to another place, which Keldrin will not write through: delete "
                   "it and install again");
    }
    return posix::PathError("open", dir, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posix::PathError("look at", dir, errno);
  // A folder someone else made may hold files they planted (a state file with a password they
  // know, links): refused rather than taken over.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error(PathText(dir) + " was made by another user (uid " + std::to_string(st.st_uid) +
                 "), so what it holds cannot be trusted: delete the folder and install again");
  }
  // Only root can give the folder to root; anyone else runs a sandbox and owns it already.
  if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0)
    return posix::PathError("chown", dir, errno);
  // Also when the folder was there before, perhaps writable by others.
  if (::fchmod(fd.get(), 0755) != 0) return posix::PathError("chmod", dir, errno);
  return Error();
}

bool IsAdmin() { return ::geteuid() == 0; }

Error CheckRightsToProtect() {
  // The nearest folder or file that exists decides: what is missing is created in it.
  auto writable = [](std::filesystem::path p) {
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
    return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
  };
  for (const std::filesystem::path& p : {platform::posix::Under("etc/hosts"), DataDir()}) {
    if (writable(p)) continue;
    return Error("Keldrin cannot change " + PathText(p) +
                 " as this user: run it as root (sudo keldrin run), or try it first in a sandbox "
                 "folder of your own (KELDRIN_ROOT, see the README)");
  }
  return Error();
}

}  // namespace keldrin::os
