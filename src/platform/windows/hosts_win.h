// Where the hosts file is on Windows. Internal to src/platform/windows.
#pragma once

#include <filesystem>

namespace keldrin::platform {

// %SystemRoot%\System32\drivers\etc\hosts, the environment read on every call.
std::filesystem::path HostsPath();

}  // namespace keldrin::platform
