// Closing blocked programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/system.h"
#include "state/state.h"

namespace keldrin::engine {

// Whether a process with this executable name and image path must be closed.
bool Blocked(std::string_view name, std::string_view path);

// Closes every blocked process while protection is on and games are not allowed; returns the
// names of the processes closed, as the process list spelled them. Reads only the copy of the
// state it is given; runs without the App lock.
std::vector<std::string> EnforceApps(os::System& sys, const state::State& s);

}  // namespace keldrin::engine
