// The modes of the files the program writes, whatever the umask, and the files it will not append
// to: POSIX only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file.h"
#include "tests/base/test_dir.h"

namespace keldrin::os {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PosixFile, ModesAreExactWhateverTheUmask) {
  TestDir temp("keldrin-modes");
  for (mode_t mask : {0000, 0022, 0077}) {
    ScopedUmask scoped(mask);
    fs::path owner = temp.path() / "owner", all = temp.path() / "all", log = temp.path() / "log";
    ASSERT_FALSE(WriteFileAtomically(owner, "x", FileAccess::kOwner));
    ASSERT_FALSE(WriteFileAtomically(all, "x", FileAccess::kEveryoneReads));
    ASSERT_FALSE(AppendToFile(log, "x", FileAccess::kOwner));
    EXPECT_EQ(modeOf(owner), 0600u) << "umask " << mask;
    EXPECT_EQ(modeOf(all), 0644u) << "umask " << mask;
    EXPECT_EQ(modeOf(log), 0600u) << "umask " << mask;
    // A log left readable by all (by an older version) is closed on the next line.
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    ASSERT_FALSE(AppendToFile(log, "y", FileAccess::kOwner));
    EXPECT_EQ(modeOf(log), 0600u) << "umask " << mask;
    fs::remove(log);
  }
}

TEST(PosixFile, AppendReplacesAFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TestDir temp("keldrin-owner");
  fs::path log = temp.path() / "log";
  std::ofstream(log) << "planted";
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  ASSERT_FALSE(AppendToFile(log, "line", FileAccess::kOwner));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFileBytes(log), "line");
}

}  // namespace
}  // namespace keldrin::os
