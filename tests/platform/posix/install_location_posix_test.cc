// Where the service's executable may be on Linux, on stat results made here: owners and modes
// that a test run without root could not give real files. (The integration test refuses a real
// copy in a folder open to all.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/posix/install_location.h"

namespace keldrin::platform::posix {
namespace {

struct stat statOf(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = mode;
  return st;
}

TEST(LinuxInstallLocation, OnlyRootMayChangeTheFileAndItsFolder) {
  const std::string file = "/usr/local/bin/keldrin";
  const std::string folder = "/usr/local/bin";
  struct Case {
    const char* row;
    struct stat file;
    struct stat folder;
    std::string refused;  // the path named in the refusal; empty: accepted
  } cases[] = {
      {"installed", statOf(0, 0, S_IFREG | 0755), statOf(0, 0, S_IFDIR | 0755), ""},
      {"root's group may write", statOf(0, 0, S_IFREG | 0775), statOf(0, 0, S_IFDIR | 0775), ""},
      {"file owned by a user", statOf(1000, 0, S_IFREG | 0755), statOf(0, 0, S_IFDIR | 0755), file},
      {"file writable by all", statOf(0, 0, S_IFREG | 0757), statOf(0, 0, S_IFDIR | 0755), file},
      {"file writable by a group", statOf(0, 50, S_IFREG | 0775), statOf(0, 0, S_IFDIR | 0755),
       file},
      {"folder owned by a user", statOf(0, 0, S_IFREG | 0755), statOf(1000, 0, S_IFDIR | 0755),
       folder},
      {"folder writable by all", statOf(0, 0, S_IFREG | 0755), statOf(0, 0, S_IFDIR | 0777),
       folder},
      // The sticky bit keeps others from renaming root's file, but a folder where anyone may
      // create files is no place for a program that runs as root.
      {"sticky folder writable by all", statOf(0, 0, S_IFREG | 0755), statOf(0, 0, S_IFDIR | 01777),
       folder},
      {"folder writable by a group", statOf(0, 0, S_IFREG | 0755), statOf(0, 50, S_IFDIR | 02775),
       folder},
  };
  for (const Case& c : cases) {
    Error err = Check(file, c.file, c.folder);
    EXPECT_EQ(err.message(), c.refused.empty()
                                 ? ""
                                 : c.refused +
                                       " can be changed by users other than root: install Keldrin "
                                       "as root into a folder that only root can change (cmake "
                                       "--install, see the README)")
        << c.row;
  }
}

}  // namespace
}  // namespace keldrin::platform::posix
