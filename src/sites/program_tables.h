// The programs the watch closes and spares. Lower case; folder fragments use backslashes and
// match anywhere in a path.
#pragma once

#include <array>
#include <string_view>

namespace keldrin::sites {

// Never closed: system processes, this program, the main browsers.
extern const std::array<std::string_view, 14> kNeverClose;
// Always closed: games, launchers, emulators, chat clients, alternative browsers, circumvention.
extern const std::array<std::string_view, 72> kBlockedApps;
// Folders of alternative browsers, tested before kNeverClose.
extern const std::array<std::string_view, 4> kBrowserDirs;
// Folders of game and launcher installations, tested after kNeverClose.
extern const std::array<std::string_view, 12> kGameDirs;

}  // namespace keldrin::sites
