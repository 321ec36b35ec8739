// Where the service's executable may be on Linux, as a pure function of what stat() says, so that
// tests can hand it owners and modes that they could not make without root. Internal to
// src/platform/linux.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"

namespace keldrin::platform::posix {

// No error when only root can change the executable and the folder holding it: both owned by
// root, neither writable by others, nor by a group other than root's. Otherwise the sentence for
// the user.
Error Check(const std::filesystem::path& exe, const struct stat& file, const struct stat& folder);

}  // namespace keldrin::platform::posix
