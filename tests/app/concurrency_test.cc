// Several threads use the App at once, as the HTTP requests and the service loop do. Run under
// ThreadSanitizer in CI; natively it still checks that the end state is consistent.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "hosts/hosts_section.h"
#include "tests/app/app_fixture.h"

namespace keldrin::app {
namespace {

using namespace std::chrono_literals;

// Holds whoever passes it until opened, and tells how many are waiting.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Reached(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(AppTest, ActionsStatusTicksAndWatchesAtOnce) {
  App& app = open();
  backend.Reply(std::vector<std::string>{"remote-one.example", "remote-two.example"});
  const std::vector<std::string> sites = {"a.example", "b.example", "c.example", "d.example"};
  constexpr int kRounds = 40;

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& site = sites[static_cast<size_t>(i + t) % sites.size()];
        switch ((i + t) % 6) {
          case 0:
            (void)app.AddSite(site);
            break;
          case 1:
            (void)app.RemoveSite(site, "");  // refusals are part of the mix
            break;
          case 2:
            (void)app.TurnOff("");
            break;
          case 3:
            (void)app.TurnOn();
            break;
          case 4:
            (void)app.AllowApps("");
            break;
          default:
            (void)app.BlockApps();
            break;
        }
        app::Status s = app.Status();
        EXPECT_TRUE(std::ranges::is_sorted(state::Sites(s.CustomSites)));
        clock += 1000;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      app.Tick();
      clock += kHour + 1;  // so that the remote list is fetched now and then
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      sys.SetProcesses({{1000u + static_cast<uint32_t>(i), "steam.exe", ""}});
      app.EnforceApps();
      app.Snapshot();
    }
  });
  for (std::thread& t : threads) t.join();

  // The file holds the last change (the watch moves only LastSeen, which it does not save).
  state::State live = app.Snapshot();
  state::State disk = onDisk();
  disk.LastSeen = live.LastSeen;
  EXPECT_EQ(disk, live);
  const auto& custom = state::Sites(live.CustomSites);
  EXPECT_TRUE(std::ranges::is_sorted(custom));
  EXPECT_EQ(std::ranges::adjacent_find(custom), custom.end());

  // One more pass leaves the machine exactly as the final state asks.
  app.Tick();
  ASSERT_FALSE(app.TurnOn());
  engine::Report quiet = app.Tick();
  EXPECT_EQ(quiet, engine::Report{.Active = true});
  for (const std::string& site : custom) {
    EXPECT_NE(sys.Hosts()->find("0.0.0.0 " + site + "\r\n"), std::string::npos) << site;
  }
}

}  // namespace
}  // namespace keldrin::app

namespace keldrin::app {
namespace {

TEST_F(AppTest, APassHoldsUpNeitherStatusNorChangesAndKeepsThem) {
  App& app = open();
  sys.SetResolve("forcesafesearch.google.com", {"142.250.1.2"});
  backend.Reply(std::vector<std::string>{"remote.example"});
  Gate gate;
  // The next pass stops at its read of the hosts file, past its copy of the record.
  sys.OnCall("ReadHosts", [&gate] { gate.Pass(); });
  std::future<engine::Report> tick = std::async(std::launch::async, [&app] { return app.Tick(); });
  ASSERT_TRUE(gate.Reached(1));

  // While it runs: the status answers, a change that needs no pass is made and saved, and the
  // download stores a new list (which empties the pass's own safe-search addresses).
  EXPECT_TRUE(app.Status().ProtectionOn);
  ASSERT_FALSE(app.AllowApps(""));
  ASSERT_FALSE(app.RefreshSites());
  // An action that must take effect at once waits for a pass of its own.
  std::future<Error> add =
      std::async(std::launch::async, [&app] { return app.AddSite("b.example"); });
  EXPECT_EQ(add.wait_for(200ms), std::future_status::timeout);

  gate.Open();
  EXPECT_TRUE(tick.get().HostsChanged);
  ASSERT_FALSE(add.get());
  EXPECT_NE(sys.Hosts()->find("0.0.0.0 b.example\r\n"), std::string::npos);

  // The first pass wrote back only what it owns: the changes made meanwhile are all there.
  state::State live = app.Snapshot();
  EXPECT_TRUE(live.AppsAllowed);
  EXPECT_EQ(state::Sites(live.RemoteSites), std::vector<std::string>{"remote.example"});
  EXPECT_EQ(state::Sites(live.CustomSites), std::vector<std::string>{"b.example"});
  state::State disk = onDisk();
  EXPECT_TRUE(disk.AppsAllowed);
  EXPECT_EQ(state::Sites(disk.CustomSites), std::vector<std::string>{"b.example"});
  // The pass after the download looked the address up again.
  EXPECT_EQ(live.SafeIPs.at("forcesafesearch.google.com"), "142.250.1.2");
  sys.OnCall("ReadHosts", nullptr);
}

TEST_F(AppTest, AtMostOneDownloadWhenActionsAndTicksRace) {
  App& app = open();
  // A download that takes a while, so that every racer comes while it runs.
  backend.During([](std::stop_token) { std::this_thread::sleep_for(100ms); });
  backend.Reply(std::vector<std::string>{"remote.example"});
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&app] { app.Tick(); });
    racers.emplace_back([&app, i] { (void)app.AddSite("r" + std::to_string(i) + ".example"); });
  }
  for (std::thread& t : racers) t.join();
  app.WaitForDownload();
  EXPECT_EQ(backend.calls(), 1);
  EXPECT_EQ(state::Sites(app.Snapshot().RemoteSites), std::vector<std::string>{"remote.example"});
}

TEST_F(AppTest, ClosingAbandonsADownloadThatHangs) {
  App& app = open();
  backend.During([](std::stop_token stop) {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
  });
  app.Tick();
  auto t0 = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(backend.calls(), 1);
}

}  // namespace
}  // namespace keldrin::app
