/*
 * Checks on a temporary folder that writes replace old content byte for byte, renames overwrite
 * their target, and failures return a true Error.
 */
#include "os/file.h"

#include <gtest/gtest.h>

#include "tests/base/test_dir.h"

namespace keldrin::os {
namespace {

class FileTest : public testing::Test {
 protected:
  static std::string read(const std::filesystem::path& p) { return ReadFileBytes(p); }

  TestDir temp_{"keldrin-file"};
  // Initialised from temp_, so it must stay declared after it.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(FileTest, WriteTruncatesAndRenameReplaces) {
  std::filesystem::path a = dir_ / "a.tmp", b = dir_ / "b";
  ASSERT_FALSE(WriteFileSynced(a, "a much longer first text"));
  // The explicit 5 keeps the bytes after the NUL; a leftover tail of the longer first text would
  // fail the comparison.
  ASSERT_FALSE(WriteFileSynced(a, std::string("x\0y\r\n", 5)));
  EXPECT_EQ(read(a), std::string("x\0y\r\n", 5));
  ASSERT_FALSE(WriteFileSynced(b, "old"));
  ASSERT_FALSE(RenameReplacing(a, b));
  EXPECT_EQ(read(b), std::string("x\0y\r\n", 5));
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST_F(FileTest, FailuresNameThePath) {
  // The parent folder was never created, so the write fails.
  Error err = WriteFileSynced(dir_ / "missing" / "f", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  EXPECT_TRUE(RenameReplacing(dir_ / "nothing", dir_ / "b"));
}

}  // namespace
}  // namespace keldrin::os
