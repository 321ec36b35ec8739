// A fresh folder for one test, named after it and removed afterwards, and whole-file reads: what
// the tests of files (state, log, platform files) share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace keldrin {

class TestDir {
 public:
  explicit TestDir(const std::string& prefix)
      : dir_(std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(std::random_device{}()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::create_directories(dir_);
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace keldrin
