/*
 * Drives logLineTo against real files in a fresh folder for each test and reads the bytes back in
 * binary, so that the CRLF endings show. The cases are the line format, the move of a full log to
 * log.txt.old, four threads writing at once and a folder that does not exist.
 */
#include "cli/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/base/test_dir.h"

namespace keldrin::cli {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing::Test {
 protected:
  static std::string read(const fs::path& p) { return ReadFileBytes(p); }

  TestDir temp_{"keldrin-log"};
  // Must stay declared after temp_: members are initialised in that order, and this one refers
  // into it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(LogTest, LineFormat) {
  fs::path log = dir_ / "log.txt";
  logLineTo(log, "service started, version 1.1.1");
  logLineTo(log, "closed steam.exe");
  std::string text = read(log);
  // The date stands in a regex only in this test: the format is fixed and small.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d service started, version 1\.1\.1\r\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d closed steam\.exe\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, RotatesOnlyPastOneMebibyte) {
  fs::path log = dir_ / "log.txt";
  fs::path old = dir_ / "log.txt.old";
  std::ofstream(old, std::ios::binary) << "older";
  std::ofstream(log, std::ios::binary) << std::string(kLogRotateBytes, 'x');

  logLineTo(log, "at the limit");  // exactly 1 MiB: appended to
  EXPECT_GT(fs::file_size(log), kLogRotateBytes);
  EXPECT_EQ(read(old), "older");

  logLineTo(log, "past it");  // the file is now larger: set aside first
  EXPECT_TRUE(read(log).ends_with(" past it\r\n"));
  // Only the new line is in the file: 19 characters of date and time, a space, 7 of text and 2 for
  // CRLF make 29.
  EXPECT_EQ(read(log).size(), 29u);
  EXPECT_TRUE(read(old).ends_with(" at the limit\r\n"));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  fs::path log = dir_ / "log.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logLineTo(log, "thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read(log));
  int count = 0;
  for (std::string l; std::getline(lines, l);) {
    // getline removes only the \n, so the pattern has to name the \r itself.
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(.{19} thread \d\r)"))) << l;
    ++count;
  }
  EXPECT_EQ(count, 200);
}

TEST_F(LogTest, AnUnwritableFileLosesTheLineQuietly) {
  logLineTo(dir_ / "missing" / "log.txt", "lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace keldrin::cli
