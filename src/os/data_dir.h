// The data folder and the rights that changing it, and the machine, takes: one implementation
// per platform.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace keldrin::os {

// The folder of the state, token and log files (%ProgramData%\Keldrin; on Linux
// $KELDRIN_ROOT/var/lib/keldrin).
std::filesystem::path DataDir();
// Creates the folder when missing and restricts it: administrators (root) own it and alone may
// change it. Windows: SYSTEM and Administrators only, ordinary users get nothing but what a file
// grants them itself (the page token); Linux: 0755 owned by root, the private files 0600. A
// folder found there that is a link, or that another user made, is refused with an error that
// says what to do, never written through or taken over.
Error LockDataDir(const std::filesystem::path& dir);
// Whether the process runs with administrator rights (elevated; on Linux, effective user root).
bool IsAdmin();
// Whether this process may make the changes that protection needs (the hosts file, the data
// folder). The error says, in a sentence for the user, what it cannot change and how to run
// Keldrin instead.
Error CheckRightsToProtect();

}  // namespace keldrin::os
