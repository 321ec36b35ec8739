#include "platform/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace keldrin::platform {
namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("keldrin-file-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
            "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(FileTest, WriteTruncatesAndRenameReplaces) {
  std::filesystem::path a = dir_ / "a.tmp", b = dir_ / "b";
  ASSERT_FALSE(WriteFileSynced(a, "a much longer first text"));
  ASSERT_FALSE(WriteFileSynced(a, std::string("x\0y\r\n", 5)));
  EXPECT_EQ(read(a), std::string("x\0y\r\n", 5));
  ASSERT_FALSE(WriteFileSynced(b, "old"));
  ASSERT_FALSE(RenameReplacing(a, b));
  EXPECT_EQ(read(b), std::string("x\0y\r\n", 5));
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST_F(FileTest, FailuresNameThePath) {
  Error err = WriteFileSynced(dir_ / "missing" / "f", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  EXPECT_TRUE(RenameReplacing(dir_ / "nothing", dir_ / "b"));
}

}  // namespace
}  // namespace keldrin::platform
