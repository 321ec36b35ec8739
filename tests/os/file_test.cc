#include "os/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "base/path.h"
#include "tests/base/test_dir.h"

namespace keldrin::os {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  static std::string read(const fs::path& p) { return ReadFileBytes(p); }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // The names in the test folder, to show that no temporary file stayed behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A symbolic link at `link` to `target`; false where the system (or Wine) cannot make one.
  static bool symlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
  }

  TestDir temp_{"keldrin-file"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(FileTest, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  fs::path f = dir_ / "f";
  ASSERT_FALSE(WriteFileAtomically(f, "a much longer first text", FileAccess::kOwner));
  ASSERT_FALSE(WriteFileAtomically(f, std::string("x\0y\r\n", 5), FileAccess::kEveryoneReads));
  EXPECT_EQ(read(f), std::string("x\0y\r\n", 5));
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(FileTest, FailuresNameThePathAndRemoveTheTemporaryFile) {
  Error missing = WriteFileAtomically(dir_ / "missing" / "f", "x", FileAccess::kOwner);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("missing"), std::string::npos) << missing.message();

  // A folder with something in it cannot be replaced by a rename on any system.
  fs::create_directories(dir_ / "occupied" / "inside");
  Error rename = WriteFileAtomically(dir_ / "occupied", "x", FileAccess::kOwner);
  ASSERT_TRUE(rename);
  EXPECT_NE(rename.message().find("occupied"), std::string::npos) << rename.message();
  EXPECT_EQ(names(), std::vector<std::string>{"occupied"});

  EXPECT_TRUE(RenameReplacing(dir_ / "nothing", dir_ / "b"));
}

// A user who could put a link where the program writes must not have it write through the link
// into the file it points to: every writer replaces the link instead.
TEST_F(FileTest, LinksAtTheTargetAreReplacedNotWrittenThrough) {
  fs::path victim = dir_ / "victim";
  write(victim, "precious");
  struct Case {
    const char* name;
    std::function<Error(const fs::path&)> writeTo;
  } cases[] = {
      {"atomic write",
       [](const fs::path& p) { return WriteFileAtomically(p, "new", FileAccess::kOwner); }},
      {"append", [](const fs::path& p) { return AppendToFile(p, "new", FileAccess::kOwner); }},
      {"rename",
       [this](const fs::path& p) {
         write(dir_ / "from", "new");
         return RenameReplacing(dir_ / "from", p);
       }},
  };
  bool madeOne = false;
  for (const Case& c : cases) {
    fs::path link = dir_ / (std::string(c.name) + ".link");
    if (symlink(victim, link)) {
      madeOne = true;
      Error err = c.writeTo(link);
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_FALSE(fs::is_symlink(link)) << c.name;
      EXPECT_EQ(read(link), "new") << c.name;
    }
    // A hard link: another name for the victim itself. Only the appending writer opens an
    // existing file; the others replace the name.
    fs::path hard = dir_ / (std::string(c.name) + ".hard");
    fs::create_hard_link(victim, hard);
    Error err = c.writeTo(hard);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(read(hard), "new") << c.name;
    EXPECT_EQ(read(victim), "precious") << c.name;
  }
  if (!madeOne) GTEST_SKIP() << "symbolic links cannot be made here; hard links were checked";
}

// The data folder itself made as a link before the install, to a folder of the user's or a
// system folder: nothing is written there, whatever the writer.
TEST_F(FileTest, NothingIsWrittenInAFolderThatIsALink) {
  fs::path theirs = dir_ / "theirs", data = dir_ / "data";
  fs::create_directory(theirs);
  write(theirs / "log.txt", "theirs");
  std::error_code ec;
  fs::create_directory_symlink(theirs, data, ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here";
  std::string refusal =
      PathText(data) + " is a link to another place, which is not written through";
  EXPECT_EQ(WriteFileAtomically(data / "state.json", "x", FileAccess::kOwner).message(), refusal);
  EXPECT_EQ(AppendToFile(data / "log.txt", "x", FileAccess::kOwner).message(), refusal);
  EXPECT_EQ(RenameReplacing(data / "log.txt", data / "log.txt.old").message(), refusal);
  EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
  EXPECT_EQ(read(theirs / "log.txt"), "theirs");
}

TEST_F(FileTest, AppendCreatesAndAppends) {
  fs::path log = dir_ / "log";
  ASSERT_FALSE(AppendToFile(log, "one\r\n", FileAccess::kOwner));
  ASSERT_FALSE(AppendToFile(log, "two\r\n", FileAccess::kOwner));
  EXPECT_EQ(read(log), "one\r\ntwo\r\n");
  EXPECT_TRUE(AppendToFile(dir_ / "missing" / "log", "x", FileAccess::kOwner));
}

}  // namespace
}  // namespace keldrin::os
