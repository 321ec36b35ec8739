#include "engine/apps.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sites/program_tables.h"
#include "tests/fakes/fake_system.h"

namespace keldrin::engine {
namespace {

using os::FakeSystem;
using os::System;

using Names = std::vector<std::string>;

// A slip in a table fails quietly: an upper-case letter never matches, and an empty folder
// fragment (a missing initialiser) would match every path and close everything.
TEST(ProgramTablesTest, LowerCaseDistinctAndNonEmpty) {
  auto check = [](std::string_view table, const auto& entries, bool fragment) {
    std::set<std::string_view> seen;
    for (std::string_view e : entries) {
      EXPECT_FALSE(e.empty()) << table;
      EXPECT_TRUE(seen.insert(e).second) << table << ": " << e;
      for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << table << ": " << e;
      if (fragment) {
        EXPECT_TRUE(e.starts_with('\\')) << table << ": " << e;
        EXPECT_EQ(e.find('/'), std::string_view::npos) << table << ": " << e;
      }
    }
  };
  check("neverClose", sites::kNeverClose, false);
  check("blockedApps", sites::kBlockedApps, false);
  check("browserDirs", sites::kBrowserDirs, true);
  check("gameDirs", sites::kGameDirs, true);
  check("neverCloseLinux", sites::kNeverCloseLinux, false);
  check("blockedAppsLinux", sites::kBlockedAppsLinux, false);
  check("browserDirsLinux", sites::kBrowserDirsLinux, true);
  check("gameDirsLinux", sites::kGameDirsLinux, true);
  // The watch looks the names of both systems up together: no name may be on both sides.
  for (const auto& never : {std::span<const std::string_view>(sites::kNeverClose),
                            std::span<const std::string_view>(sites::kNeverCloseLinux)}) {
    for (const auto& blocked : {std::span<const std::string_view>(sites::kBlockedApps),
                                std::span<const std::string_view>(sites::kBlockedAppsLinux)}) {
      for (std::string_view n : never) {
        for (std::string_view b : blocked) EXPECT_NE(n, b);
      }
    }
  }
}

TEST(BlockedTest, NameAndPathRules) {
  struct Row {
    std::string_view name;
    std::string_view path;
    bool blocked;
  };
  const Row rows[] = {
      // Blocked names: trimmed and compared without case, whatever the path.
      {"  Steam.EXE \t", "", true},
      {"  Steam.EXE \t", R"(C:\Program Files\Mozilla Firefox\x.exe)", true},
      {"Discord.exe", R"(C:\Users\A\AppData\Local\Discord\app-1.0\Discord.exe)", true},
      {"League of Legends.exe", R"(C:\Riot\League of Legends.exe)", true},
      // Names are compared whole.
      {"mysteam.exe", R"(C:\Tools\mysteam.exe)", false},
      {"steam.exe.bak", "", false},
      {"steam.sh", "/home/a/.local/share/Steam/steam.sh", false},
      // Main browsers are spared, except when an alternative browser runs under their name.
      {"firefox.exe", R"(C:\Program Files\Mozilla Firefox\firefox.exe)", false},
      {"firefox.exe", R"(C:\Users\A\Desktop\Tor Browser\Browser\firefox.exe)", true},
      {"firefox.exe", R"(C:\Users\A\Mullvad Browser\firefox.exe)", true},
      {"chrome.exe", R"(C:\Users\A\AppData\Local\Programs\Opera GX\chrome.exe)", true},
      {"chrome.exe", R"(C:\Program Files\Google\Chrome\Application\chrome.exe)", false},
      // Fragments need their backslashes: "\opera\" is not "\operations\".
      {"chrome.exe", R"(C:\operations\chrome.exe)", false},
      // This program is never closed, not even from a browser folder.
      {"keldrin.exe", R"(C:\Apps\Opera\keldrin.exe)", false},
      {" KELDRIN.EXE", R"(D:\Games\steamapps\common\keldrin.exe)", false},
      // The spared names come before the game folders, after the browser folders.
      {"explorer.exe", R"(C:\Games\Epic Games\explorer.exe)", false},
      {"explorer.exe", R"(C:\Games\Opera\explorer.exe)", true},
      {"System", "", false},
      // Game folders, whatever the name; forward slashes count as backslashes.
      {"game.exe", "D:/Games/steamapps/common/Game/game.exe", true},
      {"game.exe", R"(D:\GAMES\SteamApps\Common\Game\game.exe)", true},
      {"Anything.exe",
       R"(C:\Program Files\WindowsApps\Microsoft.MinecraftUWP_1.2_x64__8wekyb3d8bbwe\Anything.exe)",
       true},
      {"Minecraft.Windows.Launcher.exe",
       R"(C:\Program Files\WindowsApps\Microsoft.MinecraftLauncher_2.0\x.exe)", true},
      {"forza.exe", R"(C:\XboxGames\Forza\Content\forza.exe)", true},
      {"game.exe", R"(C:\Games\Epic Games Store\game.exe)", false},
      // Ordinary programs.
      {"notepad.exe", R"(C:\Windows\notepad.exe)", false},
      {"notepad.exe", "", false},
      // Linux: the same programs under their Linux names and folders.
      {"steam", "/home/a/.local/share/Steam/ubuntu12_32/steam", true},
      {"steamwebhelper", "", true},
      {"Discord", "/usr/share/discord/Discord", true},
      {"DiscordCanary", "/opt/discord-canary/DiscordCanary", true},
      {"lutris", "", true},
      {"minecraft-launcher", "/opt/minecraft-launcher/minecraft-launcher", true},
      {"psiphon-tunnel-core", "/usr/local/bin/psiphon-tunnel-core", true},
      {"Game.x86_64", "/home/a/.local/share/Steam/steamapps/common/Game/Game.x86_64", true},
      {"wine64-preloader", "/home/a/.config/heroic/tools/wine/Wine-GE/bin/wine64-preloader", true},
      {"firefox.real", "/home/a/tor-browser_en-US/Browser/firefox.real", true},
      {"mullvadbrowser.real", "/home/a/mullvad-browser/Browser/mullvadbrowser.real", true},
      {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", false},
      {"chromium", "/usr/lib/chromium/chromium", false},
      {"keldrin", "/home/a/tor-browser/keldrin", false},
      // Tools a Linux machine needs stay, VPN clients among them.
      {"openvpn", "/usr/sbin/openvpn", false},
      {"systemd", "/usr/lib/systemd/systemd", false},
      {"bash", "/usr/bin/bash", false},
      // No name, no decision.
      {"", R"(C:\Apps\Opera\x.exe)", false},
      {"  \t ", R"(D:\steamapps\common\Game\game.exe)", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Blocked(row.name, row.path), row.blocked) << row.name << " | " << row.path;
  }
}

class EnforceAppsTest : public testing::Test {
 protected:
  EnforceAppsTest() {
    s.ProtectionOn = true;
    sys.SetProcesses({
        {0, "steam.exe", ""},
        {4, "Discord.exe", ""},
        {5, " Steam.EXE ", R"(C:\Program Files (x86)\Steam\steam.exe)"},
        {100, "explorer.exe", R"(C:\Windows\explorer.exe)"},
        {300, "Discord.exe", R"(C:\Users\A\AppData\Local\Discord\Discord.exe)"},
        {301, "Discord.exe", R"(C:\Users\A\AppData\Local\Discord\Discord.exe)"},
        {400, "notepad.exe", R"(C:\Windows\notepad.exe)"},
        {500, "game.exe", "D:/Games/steamapps/common/Game/game.exe"},
    });
  }

  FakeSystem sys;
  state::State s;
};

TEST_F(EnforceAppsTest, ClosesBlockedProcessesInListOrder) {
  EXPECT_EQ(EnforceApps(sys, s), (Names{" Steam.EXE ", "Discord.exe", "Discord.exe", "game.exe"}));
  // PIDs 0 and 4 are left alone whatever their names.
  EXPECT_EQ(sys.counts().kills, (std::vector<uint32_t>{5, 300, 301, 500}));
}

TEST_F(EnforceAppsTest, NothingReadWhenOffOrAllowed) {
  struct Row {
    const char* name;
    bool protectionOn;
    bool appsAllowed;
  };
  const Row rows[] = {
      {"protection off", false, false},
      {"games allowed", true, true},
      {"both", false, true},
  };
  for (const Row& row : rows) {
    s.ProtectionOn = row.protectionOn;
    s.AppsAllowed = row.appsAllowed;
    EXPECT_TRUE(EnforceApps(sys, s).empty()) << row.name;
    EXPECT_FALSE(sys.counts().processesRead) << row.name;
    EXPECT_TRUE(sys.counts().kills.empty()) << row.name;
  }
}

TEST_F(EnforceAppsTest, FailedKillIsLeftOutAndTheRestGoOn) {
  sys.Fail("Kill:300", "Access is denied.");
  EXPECT_EQ(EnforceApps(sys, s), (Names{" Steam.EXE ", "Discord.exe", "game.exe"}));
  EXPECT_EQ(sys.counts().kills, (std::vector<uint32_t>{5, 301, 500}));

  // Met again on the next call, and closed once it can be.
  sys.ClearFailures();
  EXPECT_EQ(EnforceApps(sys, s), (Names{"Discord.exe"}));
}

TEST_F(EnforceAppsTest, UnreadableProcessListDoesNothing) {
  sys.Fail("Processes", "snapshot failed");
  EXPECT_TRUE(EnforceApps(sys, s).empty());
  EXPECT_TRUE(sys.counts().processesRead);
  EXPECT_TRUE(sys.counts().kills.empty());
}

}  // namespace
}  // namespace keldrin::engine
