// The programs the watch closes and spares. Lower case; folder fragments use backslashes and
// match anywhere in a path.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/tables.h"

namespace keldrin::sites {

// Never closed: system processes, this program, the main browsers.
inline constexpr auto kNeverClose = std::to_array<std::string_view>({
    // This program.
    "keldrin.exe",
    // The shell and the system's own processes; "system" is the kernel's entry, without extension.
    "explorer.exe",
    "svchost.exe",
    "csrss.exe",
    "winlogon.exe",
    "lsass.exe",
    "services.exe",
    "system",
    "smss.exe",
    "wininit.exe",
    "dwm.exe",
    // The main browsers: policies and URL block lists restrict them instead.
    "msedge.exe",
    "chrome.exe",
    "firefox.exe",
});

// Always closed: games, launchers, emulators, chat clients, alternative browsers, circumvention.
inline constexpr auto kBlockedApps = std::to_array<std::string_view>({
    // Game launchers and games.
    "steam.exe",
    "steamwebhelper.exe",
    "epicgameslauncher.exe",
    "riotclientservices.exe",
    "riotclientux.exe",
    "riotclientuxrender.exe",
    "leagueclient.exe",
    "leagueclientux.exe",
    "league of legends.exe",
    "valorant.exe",
    "valorant-win64-shipping.exe",
    "robloxplayerbeta.exe",
    "robloxplayerlauncher.exe",
    "robloxstudiobeta.exe",
    "minecraft.exe",
    "minecraftlauncher.exe",
    "minecraft.windows.exe",
    "fortniteclient-win64-shipping.exe",
    "fortnitelauncher.exe",
    "battle.net.exe",
    "eadesktop.exe",
    "eabackgroundservice.exe",
    "origin.exe",
    "ubisoftconnect.exe",
    "upc.exe",
    "galaxyclient.exe",
    "xboxpcapp.exe",
    "gamingservicesui.exe",
    "pubg.exe",
    "tslgame.exe",
    "csgo.exe",
    "cs2.exe",
    "dota2.exe",
    "gta5.exe",
    "playgta5.exe",
    "rocketleague.exe",
    "genshinimpact.exe",
    "hoyoplay.exe",
    "freefire.exe",
    // Android emulators.
    "bluestacks.exe",
    "hd-player.exe",
    "ldplayer.exe",
    "dnplayer.exe",
    "nox.exe",
    "memu.exe",
    // Chat clients.
    "discord.exe",
    "discordptb.exe",
    "discordcanary.exe",
    // Alternative browsers, which the policies do not reach.
    "opera.exe",
    "opera_gx.exe",
    "opera_crashreporter.exe",
    "tor.exe",
    "waterfox.exe",
    "librewolf.exe",
    "palemoon.exe",
    "seamonkey.exe",
    "maxthon.exe",
    "ucbrowser.exe",
    "torch.exe",
    "slimjet.exe",
    "avastbrowser.exe",
    "avgbrowser.exe",
    "ccleanerbrowser.exe",
    "epic.exe",
    "thorium.exe",
    "floorp.exe",
    "mullvadbrowser.exe",
    "whale.exe",
    "srwareiron.exe",
    "comodo dragon.exe",
    // Circumvention tools.
    "psiphon3.exe",
    "ultrasurf.exe",
    // Added since: launchers and chat clients that other stores and projects ship, alternative
    // browsers, and the tunnels of the circumvention tools. Also what Wine runs on Linux.
    "prismlauncher.exe",
    "heroic.exe",
    "playnite.desktopapp.exe",
    "itch.exe",
    "vesktop.exe",
    "min.exe",
    "psiphon-tunnel-core.exe",
    "lantern.exe",
});

// These catch alternative browsers that ship a main browser's executable name (the Tor and
// Mullvad browsers run as firefox.exe).
// Folders of alternative browsers, tested before kNeverClose.
inline constexpr auto kBrowserDirs = std::to_array<std::string_view>({
    "\\tor browser\\",
    "\\mullvad browser\\",
    "\\opera\\",
    "\\opera gx\\",
});

// Folders of game and launcher installations, tested after kNeverClose.
inline constexpr auto kGameDirs = std::to_array<std::string_view>({
    "\\steamapps\\common\\",
    "\\epic games\\",
    "\\riot games\\",
    "\\roblox\\versions\\",
    "\\ea games\\",
    "\\ubisoft game launcher\\games\\",
    "\\gog galaxy\\games\\",
    "\\xboxgames\\",
    // Store packages: no closing backslash, the folder name goes on with the version.
    "\\windowsapps\\microsoft.minecraft",
    "\\windowsapps\\microsoft.minecraftuwp",
    "\\battle.net\\",
    "\\hoyoplay\\games\\",
});

// The same programs as Linux names them. Kept in tables of their own so that the Windows tables
// above stay exactly what Windows needs; the watch consults both on every system, since a name
// from one cannot be mistaken on the other (every Windows name but "system" ends in ".exe"), and
// Wine on Linux runs Windows programs under their Windows names. Only programs of the kinds
// above, never a tool a Linux machine needs (no VPN clients, no system services).

// Never closed: this program and the main browsers, which the policies restrict instead.
inline constexpr auto kNeverCloseLinux = std::to_array<std::string_view>({
    "keldrin",
    "firefox",
    "firefox-esr",
    "firefox-bin",
    "chrome",
    "chromium",
    "msedge",
});

// Always closed. Executable names, which the watch also finds as the program that a loader, an
// interpreter or Wine runs, as a memory file's name and as the kernel's short name (at most 15
// characters: longer names are listed cut as well).
inline constexpr auto kBlockedAppsLinux = std::to_array<std::string_view>({
    // Game launchers: Steam and its web helper, the launchers for Epic, GOG and other stores'
    // games (Heroic, Lutris), the emulator front end, the Minecraft launcher.
    "steam",
    "steamwebhelper",
    "heroic",
    "lutris",
    "retroarch",
    "minecraft-launcher",
    "minecraft-launc",
    "prismlauncher",
    "polymc",
    "atlauncher",
    "itch",
    // Chat clients, and Vesktop, a Discord client of its own.
    "discord",
    "discordptb",
    "discordcanary",
    "vesktop",
    "webcord",
    // Alternative browsers, which the policies do not reach, and the Tor daemon that the Tor
    // Browser starts.
    "opera",
    "tor",
    "waterfox",
    "librewolf",
    "palemoon",
    "seamonkey",
    "slimjet",
    "thorium",
    "floorp",
    "mullvadbrowser",
    "whale",
    "epiphany",
    "epiphany-browser",
    "falkon",
    "qutebrowser",
    "midori",
    "min",
    "basilisk",
    // Circumvention: Psiphon's client for Linux, and Lantern.
    "psiphon-tunnel-core",
    "psiphon-tunnel-c",
    "lantern",
});

// Folders of alternative browsers that run under a main browser's name (the Tor and Mullvad
// browsers run firefox.real and mullvadbrowser.real from these), tested before the spared names.
// No closing separator: the folder names go on with a language ("tor-browser_en-US").
inline constexpr auto kBrowserDirsLinux = std::to_array<std::string_view>({
    "\\tor-browser",
    "\\mullvad-browser",
});

// Folders of game installations and of the Wine builds that launchers run their games with.
// Steam's "steamapps\common" is in the shared table already: the path is compared with "/"
// turned into "\", so it matches under any home.
inline constexpr auto kGameDirsLinux = std::to_array<std::string_view>({
    "\\games\\heroic\\",
    "\\heroic\\tools\\",
    "\\lutris\\runners\\",
    "\\itch\\apps\\",
});

// What an executable's version resource names its product, in lower case, for programs that
// are closed under any file name: a copy renamed keeps it.
inline constexpr auto kBlockedProducts = std::to_array<std::string_view>({
    // Game launchers and games.
    "steam",
    "epic games launcher",
    "riot client",
    "league of legends",
    "valorant",
    "roblox",
    "minecraft launcher",
    "battle.net",
    "ea app",
    "ubisoft connect",
    "gog galaxy",
    "hoyoplay",
    "genshin impact",
    "fortnite",
    // Android emulators.
    "bluestacks",
    "bluestacks app player",
    "ldplayer",
    "noxplayer",
    "memu",
    // Chat.
    "discord",
    "vesktop",
    // Alternative browsers.
    "tor browser",
    "mullvad browser",
    "opera internet browser",
    "opera gx internet browser",
    "waterfox",
    "librewolf",
    "pale moon",
    "seamonkey",
    "floorp",
    "thorium",
    "maxthon",
    "uc browser",
    "slimjet",
    "comodo dragon",
    "srware iron",
    "epic privacy browser",
    "avast secure browser",
    "avg secure browser",
    "ccleaner browser",
    "naver whale",
    // Circumvention.
    "tor",
    "psiphon",
    "psiphon 3",
    "ultrasurf",
    "lantern",
});

// The Chromium family, which honours command-line switches that skip the hosts file or the
// policies: the main browsers (spared by name, so that the policies restrict them) and the
// others, as Windows and Linux name their executables.
inline constexpr auto kChromiumFamily = std::to_array<std::string_view>({
    "chrome.exe",  "msedge.exe",         "brave.exe",        "chromium.exe",   "vivaldi.exe",
    "browser.exe", "yandex_browser.exe", "opera.exe",        "opera_gx.exe",   "thorium.exe",
    "chrome",      "chromium",           "chromium-browser", "google-chrome",  "msedge",
    "brave",       "brave-browser",      "vivaldi-bin",      "yandex_browser", "opera",
    "thorium",
});

// Programs that run another program named on their command line: the dynamic loader, script
// interpreters, runtimes and Wine. The watch judges them also by that program. Names whose end
// varies (python3.11, ld-linux-x86-64.so.2) are matched by the start given here, up to a digit,
// a "." or a "-".
inline constexpr auto kLaunchers = std::to_array<std::string_view>({
    "ld",
    "ld-linux",
    "ld-musl",
    "python",
    "perl",
    "ruby",
    "lua",
    "luajit",
    "php",
    "sh",
    "bash",
    "dash",
    "zsh",
    "ksh",
    "fish",
    "node",
    "nodejs",
    "bun",
    "deno",
    "mono",
    "dotnet",
    "wine",
    "wine64",
    "wine-preloader",
    "wine64-preloader",
    "box64",
});

// No entry may be empty: an empty name or folder fragment would match every program or path.
static_assert(NoEmptyEntry(kNeverClose));
static_assert(NoEmptyEntry(kBlockedApps));
static_assert(NoEmptyEntry(kBrowserDirs));
static_assert(NoEmptyEntry(kGameDirs));
static_assert(NoEmptyEntry(kNeverCloseLinux));
static_assert(NoEmptyEntry(kBlockedAppsLinux));
static_assert(NoEmptyEntry(kBrowserDirsLinux));
static_assert(NoEmptyEntry(kGameDirsLinux));
static_assert(NoEmptyEntry(kBlockedProducts));
static_assert(NoEmptyEntry(kChromiumFamily));
static_assert(NoEmptyEntry(kLaunchers));

}  // namespace keldrin::sites
