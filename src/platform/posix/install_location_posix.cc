// The service runs as root: whoever can replace its executable, or the folder holding it, gets
// root's rights at the next start and can switch the blocking off. So the service is installed
// only for a copy that root alone can change, such as the one `cmake --install` puts in
// /usr/local/bin.
#include <cerrno>
#include <string>

#include "base/path.h"
#include "os/service.h"
#include "platform/posix/install_location.h"
#include "platform/posix/posix.h"

namespace keldrin::platform::posix {
namespace {

bool onlyRootMayChange(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

}  // namespace

Error Check(const std::filesystem::path& exe, const struct stat& file, const struct stat& folder) {
  for (const auto& [path, st] : {std::pair{exe, file}, std::pair{exe.parent_path(), folder}}) {
    if (!onlyRootMayChange(st)) {
      return Error(PathText(path) +
                   " can be changed by users other than root: install Keldrin as root into a "
                   "folder that only root can change (cmake --install, see the README)");
    }
  }
  return Error();
}

}  // namespace keldrin::platform::posix

namespace keldrin::os {

Error CheckInstallLocation(const std::filesystem::path& exe) {
  struct stat file {};
  if (::stat(exe.c_str(), &file) != 0) return platform::posix::PathError("stat", exe, errno);
  struct stat folder {};
  std::filesystem::path dir = exe.parent_path();
  if (::stat(dir.c_str(), &folder) != 0) return platform::posix::PathError("stat", dir, errno);
  return platform::posix::Check(exe, file, folder);
}

}  // namespace keldrin::os
