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

// A blocked process that could not be closed (a protected process, a service that will not stop),
// and why.
struct Refusal {
  uint32_t PID = 0;
  std::string Name;
  std::string Why;
};

// Closes every blocked process while protection is on and games are not allowed; returns the
// names of the processes closed, as the process list spelled them, and adds those that could not
// be closed to `refused` when given. Reads only the copy of the state it is given; runs without
// the App lock.
std::vector<std::string> EnforceApps(os::System& sys, const state::State& s,
                                     std::vector<Refusal>* refused = nullptr);

}  // namespace keldrin::engine
