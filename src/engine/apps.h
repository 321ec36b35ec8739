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

// Whether a process must be closed, and why when its own name and folder are not the reason:
// what else names a blocked program (the program a loader, an interpreter or Wine runs, a memory
// file's name, the kernel's short name, the version resource), or the command-line switch that
// gets a browser past the hosts file or the policies.
struct Judgement {
  bool close = false;
  std::string why;  // "tor.exe", "started with --host-resolver-rules"; empty: its name or folder
  friend bool operator==(const Judgement&, const Judgement&) = default;
};
// `sys` is asked only to read the manifests of the extensions a browser was told to load.
Judgement Judge(os::System& sys, const os::Proc& p);

// A process closed by EnforceApps: its name as the process list spelled it, and Judge's reason.
struct Closed {
  std::string Name;
  std::string Why;
  friend bool operator==(const Closed&, const Closed&) = default;
};

// A blocked process that could not be closed (a protected process, a service that will not stop),
// and why.
struct Refusal {
  uint32_t PID = 0;
  std::string Name;
  std::string Why;
};

// Closes every blocked process while protection is on (with games allowed, only those that a
// switch gets past the blocking of sites); returns those closed, in process-list order, and adds
// those that could not be closed to `refused` when given. Reads only the copy of the state it is
// given; runs without the App lock.
std::vector<Closed> EnforceApps(os::System& sys, const state::State& s,
                                std::vector<Refusal>* refused = nullptr);

}  // namespace keldrin::engine
