/*
 * Gives the sandbox's root folder as text, empty on the system root.
 */
#include "os/sandbox.h"
#include "platform/posix/posix.h"

namespace keldrin::os {

std::string SandboxRoot() {
  return platform::posix::IsSystemRoot() ? std::string() : platform::posix::Root().string();
}

}  // namespace keldrin::os
