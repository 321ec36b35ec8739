// The data folder and administrator rights on every POSIX system: a folder below $KELDRIN_ROOT
// that only root may change, and the effective user.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/service.h"
#include "platform/posix/posix.h"

namespace keldrin::os {

std::filesystem::path DataDir() { return platform::posix::Under("var/lib/keldrin"); }

Error LockDataDir(const std::filesystem::path& dir) {
  namespace posix = platform::posix;
  if (Error err = posix::MakeFolders(dir, 0755)) return err;
  // Only root can give the folder to root; anyone else runs a sandbox and owns it already.
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) {
    return posix::PathError("chown", dir, errno);
  }
  // Also when the folder was there before, perhaps writable by others.
  if (::chmod(dir.c_str(), 0755) != 0) return posix::PathError("chmod", dir, errno);
  return Error();
}

bool IsAdmin() { return ::geteuid() == 0; }

}  // namespace keldrin::os
