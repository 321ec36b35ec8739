#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace keldrin::os {

// Runs a program without a window or a shell and waits for it; returns its exit code. The
// arguments reach the program exactly as given (quoted by the Windows rules on Windows, passed as
// argv on Linux). `program` is a full path or a name looked up on the PATH (Linux) / in the
// system folder (Windows).
Result<int> RunHidden(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace keldrin::os
