#include "os/sandbox.h"

namespace keldrin::os {

// Every path is the machine's own: SystemRoot and ProgramData are the system's folders.
std::string SandboxRoot() { return std::string(); }

}  // namespace keldrin::os
