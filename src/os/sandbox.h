// Whether the program runs on a stand-in for the machine (a sandbox) rather than on the machine.
#pragma once

#include <string>

namespace keldrin::os {

// The folder that stands in for the whole machine, when every system file the program changes
// lies below it (Linux: KELDRIN_ROOT naming another folder than "/"); empty on the machine itself
// and on Windows, which has no sandbox. Programs are watched and closed on the whole machine
// either way. Read on every call; safe from any thread.
std::string SandboxRoot();

}  // namespace keldrin::os
