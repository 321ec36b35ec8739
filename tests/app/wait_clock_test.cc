// The wait and the password delay against the three clocks: the wall clock (anyone with the
// rights may set it, and the firmware clock moves it while the machine is off), the clock since
// boot (no one can set it; it starts again with every boot) and the trusted clock (the Date of a
// verified HTTPS reply, through the Backend).
#include <algorithm>
#include <string>
#include <vector>

#include "state/unlock.h"
#include "tests/app/app_fixture.h"

namespace keldrin::app {
namespace {

constexpr int64_t kMinute = 60'000;

class WaitClockTest : public AppTest {
 protected:
  // A record with protection on and the password, saved before the App opens it.
  state::State guardedRecord() {
    state::State s = state::New(kT0);
    s.PasswordSalt = kSalt;
    s.PasswordHash = kHash;
    return s;
  }

  // Protection on with the password, and a wait started now; one pass has run.
  App& waiting() {
    EXPECT_FALSE(state::Save(statePath(), guardedRecord()));
    App& app = open();
    EXPECT_FALSE(app.StartWait());
    tick();
    return app;
  }

  // A pass, and the download or trusted-time request it started, finished.
  void tick() {
    app_->Tick();
    app_->WaitForDownload();
  }

  // The App stopped (the service ends, or the machine goes off) and opened again.
  App& reopen() {
    app_.reset();
    return open();
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const Event& e : app_->Events()) out.push_back(e.Kind + ":" + e.Detail);
    return out;
  }

  bool logged(std::string_view line) {
    std::vector<std::string> log = takeLog();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

TEST_F(WaitClockTest, TheWallClockMovedWhileRunningCountsNothing) {
  App& app = waiting();
  clock += 3 * kDay;
  tick();
  Status s = app.Status();
  EXPECT_TRUE(s.Waiting);
  EXPECT_EQ(s.WaitMinutes, 1440);
  EXPECT_FALSE(s.WaitDone);
  // The end as the moved clock reads it: the page shows it in the user's own time.
  EXPECT_EQ(s.WaitEnds, clock.load() + kDay);
  EXPECT_EQ(app.TurnOff(""), unlock::NeedPassword());
  EXPECT_EQ(app.AllowApps(""), unlock::NeedPassword());
  EXPECT_EQ(events().front(), "clock_moved:" + std::to_string(3 * kDay));
  EXPECT_TRUE(logged("the clock was moved forward by 3 days; the wait does not count it"));
  // The file keeps an end an older version would read the same way.
  EXPECT_EQ(onDisk().WaitUntil, clock.load() + kDay);

  // Back by more than it went forward: nothing again, and it is said so.
  clock -= 5 * kDay;
  tick();
  EXPECT_EQ(events().front(), "clock_moved:" + std::to_string(-5 * kDay));
  EXPECT_TRUE(logged("the clock was moved back by 5 days; the wait does not count it"));
  EXPECT_EQ(app.Status().WaitMinutes, 1440);

  // A day that really goes by ends it.
  advance(kDay);
  tick();
  EXPECT_TRUE(app.Status().WaitDone);
  EXPECT_EQ(events().front(), "wait_finished:");
  EXPECT_FALSE(app.TurnOff(""));
}

TEST_F(WaitClockTest, SleepCountsAndIsNoClockMove) {
  App& app = waiting();
  // Asleep for eight hours: both clocks went on.
  advance(8 * kHour);
  tick();
  EXPECT_EQ(app.Status().WaitMinutes, 16 * 60);
  EXPECT_TRUE(
      std::ranges::none_of(events(), [](const std::string& e) { return e.starts_with("clock"); }));
}

TEST_F(WaitClockTest, ARestartLosesNothingOfTheSameBoot) {
  waiting();
  advance(5 * kHour);
  tick();
  app_.reset();
  // The service was stopped for an hour, and the clock set two days forward meanwhile.
  sinceBoot += kHour;
  clock += 2 * kDay;
  App& app = open();
  EXPECT_EQ(app.Status().WaitMinutes, 18 * 60);
  EXPECT_EQ(app.TurnOff(""), unlock::NeedPassword());
}

TEST_F(WaitClockTest, AfterARebootOnlyTheTimeOnCountsWithoutATrustedTime) {
  waiting();
  advance(2 * kHour);
  tick();
  // Off for ten hours, on again for thirty seconds; the firmware clock moved on meanwhile.
  sinceBoot = 30'000;
  clock += 10 * kHour;
  App& app = reopen();
  tick();
  Status s = app.Status();
  EXPECT_EQ(s.WaitMinutes, 22 * 60);  // 22 hours less 30 seconds, up to the minute
  EXPECT_FALSE(s.WaitTimeChecked);
  EXPECT_GE(backend.timeCalls(), 1);
  // Without any trusted time, 24 hours of the machine being on end it.
  advance(22 * kHour - 30'000);
  tick();
  EXPECT_TRUE(app.Status().WaitDone);
}

TEST_F(WaitClockTest, ATrustedTimeAddsTheTimeTheMachineWasOffAtOnce) {
  backend.Time(kT0);
  App& first = waiting();
  EXPECT_TRUE(first.Status().WaitTimeChecked);
  advance(2 * kHour);
  backend.Time(kT0 + 2 * kHour);
  tick();
  EXPECT_EQ(first.Status().WaitMinutes, 22 * 60);

  // Off for ten hours; a minute after the start the reading comes.
  sinceBoot = kMinute;
  clock += 10 * kHour + kMinute;
  backend.Time(Fail("offline"));  // a reply that failed verification gives no time
  App& app = reopen();
  tick();
  EXPECT_EQ(app.Status().WaitMinutes, 22 * 60 - 1);
  takeLog();

  // The firmware clock went on while the machine was off, so the wall clock here reads what
  // the trusted one says.
  advance(30 * kMinute);
  backend.Time(clock.load());
  tick();
  // 10 hours less the second a Date header may hide: 12 h 31 min lived of the 24, less it.
  EXPECT_EQ(app.Status().WaitMinutes, 11 * 60 + 30);
  EXPECT_EQ(events().front(), "wait_time_added:" + std::to_string(10 * kHour - 1000));
  EXPECT_TRUE(logged(
      "the time was checked online: 10 hours while this machine was off count for the wait"));

  // A reading that goes backwards adds nothing and takes nothing away.
  advance(30 * kMinute);
  backend.Time(kT0);
  tick();
  EXPECT_EQ(app.Status().WaitMinutes, 11 * 60);
  // A later one measures against the last good one: 5 seconds were missed, less the second.
  advance(30 * kMinute);
  backend.Time(clock.load() + 5000);
  tick();
  EXPECT_EQ(backend.timeCalls(), 6);
  EXPECT_EQ(app.Status().WaitMinutes, 10 * 60 + 29);
}

TEST_F(WaitClockTest, TheTimeIsAskedOnlyWhileAWaitRunsAndAtMostEveryHalfHour) {
  ASSERT_FALSE(state::Save(statePath(), guardedRecord()));
  App& app = open();
  struct Step {
    const char* name;
    int64_t advance;
    bool wait;  // a wait runs from this step on
    bool answers;
    int wantCalls;
  } steps[] = {
      {"no wait: never", 0, false, false, 0},
      {"no wait, later", kHour, false, false, 0},
      {"the wait starts", 0, true, false, 1},
      {"ten minutes after a failure", 10 * kMinute, true, false, 1},
      {"half an hour after it", 20 * kMinute, true, true, 2},
      {"a fresh reading", 10 * kMinute, true, true, 2},
      {"the reading is half an hour old", 20 * kMinute, true, true, 3},
  };
  for (const Step& step : steps) {
    advance(step.advance);
    if (step.wait) {
      ASSERT_FALSE(app.StartWait()) << step.name;
    }
    if (step.answers) {
      backend.Time(clock.load());
    } else {
      backend.Time(Fail("offline"));
    }
    tick();
    EXPECT_EQ(backend.timeCalls(), step.wantCalls) << step.name;
  }
  ASSERT_FALSE(app.CancelWait());
  advance(kHour);
  tick();
  EXPECT_EQ(backend.timeCalls(), 3) << "no wait after it was cancelled";
}

TEST_F(WaitClockTest, AnOlderVersionsWaitIsConverted) {
  state::State old = guardedRecord();
  old.LastSeen = kT0;
  old.WaitUntil = kT0 + 5 * kHour;
  ASSERT_FALSE(state::Save(statePath(), old));
  clock = kT0 + kHour;
  App& app = open();
  EXPECT_EQ(app.Status().WaitMinutes, 4 * 60);
  // The clock set forward afterwards changes nothing, and the file keeps an end that the older
  // version reads as this one counts.
  clock += 2 * kDay;
  tick();
  EXPECT_EQ(app.Status().WaitMinutes, 4 * 60);
  EXPECT_EQ(onDisk().WaitUntil, clock.load() + 4 * kHour);
  EXPECT_EQ(onDisk().WaitEndLived, 4 * kHour);
  advance(4 * kHour);
  EXPECT_TRUE(app.Status().WaitDone);
}

TEST_F(WaitClockTest, AClockMovedForwardAndBackLocksTheRightPasswordOutNoLonger) {
  ASSERT_FALSE(state::Save(statePath(), guardedRecord()));
  App& app = open();
  clock += 25 * kHour;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.AllowApps("wrong horse"), unlock::NeedPassword());
  EXPECT_EQ(app.Status().PasswordWaitSeconds, 1);
  clock -= 25 * kHour;
  EXPECT_EQ(app.TurnOff(std::string(kPassword)), unlock::TryLater());
  advance(1000);
  EXPECT_FALSE(app.TurnOff(std::string(kPassword)));
}

TEST(SpanInWordsTest, RoundsToTheLargestUnitThatCountsTwo) {
  struct Row {
    int64_t ms;
    std::string_view want;
  } rows[] = {
      {2 * kDay - 1, "2 days"},  // a pass's worth short of two days: as a person would say it
      {-5 * kDay, "5 days"},        {25 * kHour, "25 hours"}, {10 * kHour - 1000, "10 hours"},
      {89 * kMinute, "89 minutes"}, {kMinute, "1 minute"},    {0, "0 minutes"},
  };
  for (const Row& row : rows) EXPECT_EQ(SpanInWords(row.ms), row.want) << row.ms;
}

}  // namespace
}  // namespace keldrin::app
