// An App over a FakeSystem, a scripted Backend, the two clocks the test moves (the wall clock,
// which a user may set, and the clock since boot, which no one can) and a log it reads, with the
// state file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::app {

constexpr int64_t kT0 = 1700000000000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
// A password set ahead of time (PBKDF2-HMAC-SHA256 of kPassword over the salt bytes 00..0f,
// 120000 iterations), so that the tests pay for hashing only where they verify.
inline constexpr std::string_view kPassword = "correct horse";
inline constexpr std::string_view kSalt = "000102030405060708090a0b0c0d0e0f";
inline constexpr std::string_view kHash =
    "2d0c770399689ba6bacbe7a11014f5a2f5d5925fcabee9324c8b49e639f2c46c";
// The clock since boot when a test starts: the machine has been on for a while.
constexpr int64_t kBoot0 = 5 * 60'000;

class FakeBackend : public Backend {
 public:
  Result<std::vector<std::string>> ExtraSites(std::stop_token stop) override {
    std::function<void(std::stop_token)> during;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      during = during_;
    }
    if (during) during(stop);
    std::lock_guard lock(mu_);
    return reply_;
  }
  // Runs inside every fetch before it answers: a slow or hanging source.
  void During(std::function<void(std::stop_token)> during) {
    std::lock_guard lock(mu_);
    during_ = std::move(during);
  }
  void Reply(Result<std::vector<std::string>> reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The trusted clock: what the source vouches for, or its failure.
  Result<int64_t> TrustedTime(std::stop_token) override {
    std::lock_guard lock(mu_);
    ++timeCalls_;
    return time_;
  }
  void Time(Result<int64_t> time) {
    std::lock_guard lock(mu_);
    time_ = std::move(time);
  }
  int timeCalls() {
    std::lock_guard lock(mu_);
    return timeCalls_;
  }

 private:
  std::mutex mu_;
  Result<std::vector<std::string>> reply_ = Fail("offline");
  Result<int64_t> time_ = Fail("offline");
  int timeCalls_ = 0;
  std::function<void(std::stop_token)> during_;
  int calls_ = 0;
};

class AppTest : public testing::Test {
 protected:
  AppTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("keldrin-app-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
              "-" + testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
  }
  ~AppTest() override {
    app_.reset();  // its download, if one runs, writes into the folder
    std::filesystem::remove_all(dir_);
  }

  // Builds and opens the App (after the test has prepared the file, if it wants one).
  App& open() {
    app_ = std::make_unique<App>(
        sys, backend, statePath(), [this] { return clock.load(); },
        [this](std::string_view line) {
          std::lock_guard lock(logMu_);
          log_.emplace_back(line);
        },
        [this] { return sinceBoot.load(); });
    EXPECT_FALSE(app_->Open());
    return *app_;
  }

  std::filesystem::path statePath() const { return dir_ / "state.json"; }

  state::State onDisk() const {
    Result<std::optional<state::State>> s = state::Load(statePath());
    EXPECT_TRUE(s.has_value() && s->has_value());
    return s.has_value() && s->has_value() ? **s : state::State{};
  }

  std::vector<std::string> takeLog() {
    std::lock_guard lock(logMu_);
    return std::exchange(log_, {});
  }

  // Time that really passes: both clocks move.
  void advance(int64_t ms) {
    clock += ms;
    sinceBoot += ms;
  }

  os::FakeSystem sys;
  FakeBackend backend;
  std::atomic<int64_t> clock{kT0};
  std::atomic<int64_t> sinceBoot{kBoot0};
  std::filesystem::path dir_;
  std::unique_ptr<App> app_;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace keldrin::app
