// Several threads use the App at once, as the HTTP requests and the service loop do. Run under
// ThreadSanitizer in CI; natively it still checks that the end state is consistent.
#include <algorithm>
#include <thread>

#include "hosts/hosts_section.h"
#include "tests/app/app_fixture.h"

namespace keldrin::app {
namespace {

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
            app.AddSite(site);
            break;
          case 1:
            app.RemoveSite(site, "");
            break;
          case 2:
            app.TurnOff("");
            break;
          case 3:
            app.TurnOn();
            break;
          case 4:
            app.AllowApps("");
            break;
          default:
            app.BlockApps();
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
