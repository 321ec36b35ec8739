/*
 * Pins down which running programs are closed, in three layers. Blocked decides from a name and a
 * path alone. Judge takes a whole process, so it also weighs the command line, the short name and
 * the version resource, and gives a reason when something other than the process's own name
 * decided. EnforceApps applies this to the process list of a System, kills what is blocked and
 * returns what it closed. A FakeSystem holds the list, the files a process can read, the failures
 * to play and the counts the tests look at. The tables behind the matching are checked first.
 */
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
  // Checks one table and names it in each failure, as the entries alone would not tell where they
  // stand. With fragment set, an entry must also start with a backslash and hold no forward slash:
  // paths are compared with their slashes turned into backslashes, so a fragment written with "/"
  // would never match. This goes for the Linux tables too.
  auto check = [](std::string_view table, const auto& entries, bool fragment) {
    std::set<std::string_view> seen;
    for (std::string_view e : entries) {
      EXPECT_FALSE(e.empty()) << table;
      // insert reports false in second when the entry is already there, which is how a duplicate
      // shows.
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
  check("blockedProducts", sites::kBlockedProducts, false);
  check("chromiumFamily", sites::kChromiumFamily, false);
  check("launchers", sites::kLaunchers, false);
  // The watch looks the names of both systems up together: no name may be on both sides.
  for (const auto& never : {std::span<const std::string_view>(sites::kNeverClose),
                            std::span<const std::string_view>(sites::kNeverCloseLinux)}) {
    // Spans give the tables one common type, which a braced list in a range-for needs. All four
    // pairs are compared, the crossed ones included, because a Linux name is looked up on Windows
    // as well and the other way round.
    for (const auto& blocked : {std::span<const std::string_view>(sites::kBlockedApps),
                                std::span<const std::string_view>(sites::kBlockedAppsLinux)}) {
      for (std::string_view n : never) {
        for (std::string_view b : blocked) EXPECT_NE(n, b);
      }
    }
  }
}

// The rows together fix the order of the rules. An empty name decides nothing, and this program's
// own name ends the question. Blocked names count wherever the file lies; then come the browser
// folders, the spared names and last the game folders. Moving a step flips a row: with the spared
// names ahead of the browser folders, firefox.exe in a Tor Browser folder would be left running.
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
    // The path is printed as well, since several rows share a name and differ only in their
    // folder.
    EXPECT_EQ(Blocked(row.name, row.path), row.blocked) << row.name << " | " << row.path;
  }
}

using os::Proc;

// Programs known by what else names them: the program a loader, an interpreter or Wine runs,
// a memory file, the kernel's short name, the version resource.
TEST(JudgeTest, OtherNamesOfABlockedProgram) {
  struct Row {
    const char* name;
    Proc proc;
    // An empty Judgement means the process stays. {true, ""} means its own name or path was
    // enough, so there is nothing to explain. {true, text} carries the other name that gave it
    // away.
    Judgement want;
  };
  // A program started through the loader has the loader as its executable, so only the arguments
  // tell what really runs. Judge has to know which options take a value: in the second row
  // --library-path uses up /opt/lib and --inhibit-cache uses up nothing, which leaves
  // /opt/steam/steam, reported as "steam". Taking the first argument without a dash would pick
  // /opt/lib instead.
  const std::string ld = "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
  // Fields left out of a Proc are empty and must not count for or against it. File names are
  // reported without their folder and in lower case: "./discord" gives "discord", and the original
  // name "Steam.exe" gives "steam.exe". An internal name with no extension is completed first, so
  // "Discord" becomes "discord.exe". A product name is reported as it is spelled, "Tor Browser".
  // The rows that expect {} matter as much: a blocked word among ordinary arguments, as in "vim
  // steam", must not close the program.
  const Row rows[] = {
      {"started through the dynamic loader",
       {.Name = "ld-linux-x86-64.so.2",
        .Path = ld,
        .ShortName = "ld-linux-x86-64",
        .Args = {"/lib64/ld-linux-x86-64.so.2", "./discord"}},
       {true, "discord"}},
      {"the loader's options and their values are skipped",
       {.Name = "ld-linux-x86-64.so.2",
        .Path = ld,
        .Args = {"ld.so", "--library-path", "/opt/lib", "--inhibit-cache", "/opt/steam/steam",
                 "-x"}},
       {true, "steam"}},
      {"a script given to an interpreter",
       {.Name = "python3.11",
        .Path = "/usr/bin/python3.11",
        .ShortName = "python3",
        .Args = {"python3", "-X", "dev", "./retroarch"}},
       {true, "retroarch"}},
      {"the interpreter's own name is no reason",
       {.Name = "python3.11", .Path = "/usr/bin/python3.11", .Args = {"python3", "./notes.py"}},
       {}},
      {"code given inline names no program",
       {.Name = "python3.11", .Args = {"python3", "-c", "import steam", "steam"}},
       {}},
      {"a module run is the program",
       {.Name = "python3.11", .Args = {"python3", "-m", "pip", "install", "discord"}},
       {}},
      {"a shell's command string is its own process's business",
       {.Name = "bash", .Path = "/usr/bin/bash", .Args = {"bash", "-c", "steam"}},
       {}},
      {"a memory file named like the program",
       {.Name = "memfd:steam", .Path = "/memfd:steam", .ShortName = "3", .Args = {"steam"}},
       {true, "steam"}},
      {"a Windows program under Wine, as Wine names it",
       {.Name = "wine64",
        .Path = "/usr/lib/wine/wine64",
        .ShortName = "Steam.exe",
        .Args = {R"(C:\Program Files (x86)\Steam\Steam.exe)", "-silent"}},
       {true, "steam.exe"}},
      {"a Windows program under Wine, just started",
       {.Name = "wine64",
        .Path = "/usr/lib/wine/wine64",
        .ShortName = "wine64",
        .Args = {"/usr/bin/wine64", R"(D:\Games\RobloxPlayerBeta.exe)"}},
       {true, "robloxplayerbeta.exe"}},
      {"an ordinary program under Wine",
       {.Name = "wine64",
        .ShortName = "notepad.exe",
        .Args = {R"(C:\windows\system32\notepad.exe)"}},
       {}},
      {"a renamed copy, by its original file name",
       {.Name = "notes.exe", .Path = R"(C:\Users\A\notes.exe)", .OriginalName = "tor.exe"},
       {true, "tor.exe"}},
      {"a renamed copy under a spared name",
       {.Name = "chrome.exe",
        .Path = R"(C:\Users\A\Desktop\chrome.exe)",
        .OriginalName = "Steam.exe",
        .ProductName = "Steam"},
       {true, "steam.exe"}},
      {"an internal name without an extension",
       {.Name = "x.exe", .InternalName = "Discord"},
       {true, "discord.exe"}},
      {"a product name",
       {.Name = "firefox.exe",
        .Path = R"(C:\Users\A\Apps\TB\Browser\firefox.exe)",
        .OriginalName = "firefox.exe",
        .ProductName = "Tor Browser"},
       {true, "Tor Browser"}},
      {"the main browser's own resource",
       {.Name = "firefox.exe",
        .Path = R"(C:\Program Files\Mozilla Firefox\firefox.exe)",
        .OriginalName = "firefox.exe",
        .InternalName = "Firefox",
        .ProductName = "Firefox"},
       {}},
      {"the kernel's short name",
       {.Name = "notes", .Path = "/home/a/notes", .ShortName = "steam", .Args = {"./notes"}},
       {true, "steam"}},
      {"words of an ordinary program's command line are no names",
       {.Name = "vim", .Path = "/usr/bin/vim.basic", .ShortName = "vim", .Args = {"vim", "steam"}},
       {}},
      {"this program",
       {.Name = "keldrin", .Path = "/usr/local/bin/keldrin", .Args = {"keldrin", "run"}},
       {}},
      {"its own name still decides first",
       {.Name = "Steam.exe", .OriginalName = "notepad.exe"},
       {true, ""}},
  };
  // Holds no process files: none of these rows loads an extension, the case in which Judge is seen
  // to read one.
  FakeSystem sys;
  // The whole Judgement is compared, so a right decision with the wrong reason fails too.
  for (const Row& row : rows) EXPECT_EQ(Judge(sys, row.proc), row.want) << row.name;
}

// Switches that get a browser past the hosts file or the policies.
TEST(JudgeTest, SwitchesThatSkipTheBlocking) {
  struct Row {
    const char* name;
    Proc proc;
    Judgement want;
  };
  const std::string chromium = "/usr/lib/chromium/chromium";
  // Builds a Chromium process from its switches alone. The path goes in as the first argument,
  // since Judge takes that place for the program's own name and does not look for switches there;
  // the last row checks this with "--host-rules" in first place. PID 10 ties the process to the
  // manifests set below.
  auto browser = [&](std::vector<std::string> args) {
    args.insert(args.begin(), chromium);
    return Proc{.PID = 10, .Name = "chromium", .Path = chromium, .Args = std::move(args)};
  };
  FakeSystem sys;
  // Manifests are found by PID and path, so only a process with PID 10 sees them. This one asks
  // for "proxy" among its permissions, which is enough to count as a proxy extension; the next
  // asks only for "tabs" and is the counterpart that must pass.
  sys.SetProcessFile(10, "/ext/proxy/manifest.json", R"({"permissions": ["proxy", "tabs"]})");
  sys.SetProcessFile(10, "/ext/tabs/manifest.json", R"({"permissions": ["tabs"]})");
  // The path is relative, just as the switch gives it, because it is resolved from the process's
  // own folder. An optional permission counts like a required one, as the extension could ask for
  // it once it runs. The comment line checks that the manifest is parsed with comments allowed, as
  // a strict JSON parser would reject it.
  sys.SetProcessFile(10, "ext/later/manifest.json",
                     "// comments are allowed\n{\"optional_permissions\": [\"proxy\"]}");
  // A manifest that cannot be parsed, like one that cannot be read, is judged as a proxy
  // extension: what cannot be checked is not let through.
  sys.SetProcessFile(10, "/ext/broken/manifest.json", "{not json");
  // The switches fall into two groups. Resolver rules close whatever program carries them, as the
  // "code" row shows; a proxy switch counts only for a browser, so "slack" keeps its own. A
  // browser is also known by its original file name, which is why notes.exe is closed. The reason
  // gives the switch in one form, without its value: "/Host-Resolver-Rules=..." is reported as
  // "--host-resolver-rules". An extension list is split at its commas, and one proxy extension in
  // it is enough. A bare "--" ends the search.
  const Row rows[] = {
      {"host resolver rules",
       browser({"--headless", "--host-resolver-rules=MAP facebook.com 127.0.0.1"}),
       {true, "started with --host-resolver-rules"}},
      {"host rules, with one dash",
       browser({"-host-rules=MAP * 1.2.3.4"}),
       {true, "started with --host-rules"}},
      {"Windows: a slash and any case",
       {.Name = "chrome.exe",
        .Path = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
        .Args = {"chrome.exe", "/Host-Resolver-Rules=MAP * 1.2.3.4"}},
       {true, "started with --host-resolver-rules"}},
      {"any program that honours the resolver rules",
       {.Name = "code", .Args = {"code", "--host-resolver-rules=MAP * 1.2.3.4"}},
       {true, "started with --host-resolver-rules"}},
      {"a proxy",
       browser({"--proxy-server=http://127.0.0.1:8080"}),
       {true, "started with --proxy-server"}},
      {"a proxy script",
       browser({"--proxy-pac-url=file:///tmp/p.pac"}),
       {true, "started with --proxy-pac-url"}},
      {"a renamed copy of Chrome, known by its resource",
       {.Name = "notes.exe",
        .Args = {"notes.exe", "--proxy-server=socks5://1.2.3.4"},
        .OriginalName = "chrome.exe"},
       {true, "started with --proxy-server"}},
      {"a proxy for another program is its business",
       {.Name = "slack", .Args = {"slack", "--proxy-server=http://proxy:3128"}},
       {}},
      {"a proxy extension",
       browser({"--load-extension=/ext/tabs,/ext/proxy"}),
       {true, "started with --load-extension of a proxy extension"}},
      {"one that may ask for the proxy later, from the browser's folder",
       browser({"--disable-extensions-except=ext/later"}),
       {true, "started with --disable-extensions-except of a proxy extension"}},
      {"an extension that cannot be read",
       browser({"--load-extension=/ext/missing"}),
       {true, "started with --load-extension of a proxy extension"}},
      {"an extension whose manifest is no JSON",
       browser({"--load-extension=/ext/broken/"}),
       {true, "started with --load-extension of a proxy extension"}},
      {"an ordinary extension", browser({"--load-extension=/ext/tabs"}), {}},
      {"other switches", browser({"--proxy-bypass-list=<-loopback>", "--no-proxy-server"}), {}},
      {"after the end of the switches", browser({"--", "--host-resolver-rules=MAP * 1.2.3.4"}), {}},
      {"its own name", {.Name = "chromium", .Args = {"--host-rules"}}, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(Judge(sys, row.proc), row.want) << row.name;
}

// Gives each test a fresh FakeSystem and state with protection on and one mixed process list. PID
// 5 is blocked by its trimmed name, 300 and 301 by the same name twice, and 500 by its folder
// alone. 100 and 400 are ordinary programs. 0 and 4 bear blocked names on purpose, so that nothing
// but their PID can spare them. A change to this list changes the results expected in several
// tests.
class EnforceAppsTest : public testing::Test {
 protected:
  EnforceAppsTest() {
    // Needed by the tests that expect kills: with protection off, EnforceApps returns before it
    // reads the process list.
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

  // The names of what EnforceApps closed.
  Names closed() {
    Names names;
    for (const Closed& c : EnforceApps(sys, s)) names.push_back(c.Name);
    return names;
  }

  FakeSystem sys;
  state::State s;
};

TEST_F(EnforceAppsTest, ClosesBlockedProcessesInListOrder) {
  // The names come back as the process list has them, so " Steam.EXE " keeps the spaces and
  // capitals that the matching ignores. Two processes of one name give two entries.
  EXPECT_EQ(closed(), (Names{" Steam.EXE ", "Discord.exe", "Discord.exe", "game.exe"}));
  // PIDs 0 and 4 are left alone whatever their names.
  EXPECT_EQ(sys.counts().kills, (std::vector<uint32_t>{5, 300, 301, 500}));
}

TEST_F(EnforceAppsTest, NothingReadWhenOff) {
  // Protection off wins over either value of AppsAllowed. The check on processesRead asks for more
  // than an empty result: the list must not even be fetched.
  for (bool appsAllowed : {false, true}) {
    s.ProtectionOn = false;
    s.AppsAllowed = appsAllowed;
    EXPECT_TRUE(EnforceApps(sys, s).empty()) << appsAllowed;
    EXPECT_FALSE(sys.counts().processesRead) << appsAllowed;
    EXPECT_TRUE(sys.counts().kills.empty()) << appsAllowed;
  }
}

TEST_F(EnforceAppsTest, WithGamesAllowedOnlyBrowsersPastTheBlockingAreClosed) {
  // With programs allowed, names no longer count, neither steam.exe itself nor tor.exe as the
  // original name of notes.exe. Only the switch that gets a browser past the hosts file still
  // closes a process, so of PIDs 5, 6 and 7 just 7 goes.
  s.AppsAllowed = true;
  sys.SetProcesses({
      {.PID = 5, .Name = "steam.exe"},
      {.PID = 6, .Name = "notes.exe", .OriginalName = "tor.exe"},
      {.PID = 7,
       .Name = "chrome.exe",
       .Args = {"chrome.exe", "--host-resolver-rules=MAP facebook.com 1.2.3.4"}},
  });
  EXPECT_EQ(EnforceApps(sys, s),
            (std::vector<Closed>{{"chrome.exe", "started with --host-resolver-rules"}}));
  EXPECT_EQ(sys.counts().kills, (std::vector<uint32_t>{7}));
}

TEST_F(EnforceAppsTest, FailedKillIsLeftOutAndTheRestGoOn) {
  // The PID in the operation's name limits the failure to that one process. Its twin 301 still
  // closes, so one Discord.exe is left of two, and 500 after it shows that the loop goes on.
  sys.Fail("Kill:300", "Access is denied.");
  EXPECT_EQ(closed(), (Names{" Steam.EXE ", "Discord.exe", "game.exe"}));
  EXPECT_EQ(sys.counts().kills, (std::vector<uint32_t>{5, 301, 500}));

  // Met again on the next call, and closed once it can be.
  sys.ClearFailures();
  // Just 300 is reported now: 5, 301 and 500 went with the first call and are not met again.
  EXPECT_EQ(closed(), (Names{"Discord.exe"}));
}

TEST_F(EnforceAppsTest, UnreadableProcessListDoesNothing) {
  sys.Fail("Processes", "snapshot failed");
  // A failed read gives the same empty result as a list with nothing to close, so a caller cannot
  // tell the two apart by it. The count below shows that the read was tried, unlike when
  // protection is off.
  EXPECT_TRUE(EnforceApps(sys, s).empty());
  EXPECT_TRUE(sys.counts().processesRead);
  EXPECT_TRUE(sys.counts().kills.empty());
}

}  // namespace
}  // namespace keldrin::engine
