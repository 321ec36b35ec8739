// The hosts file on Windows, as System's ReadHosts and WriteHosts promise it: replaced at once by
// ReplaceFileW, which keeps the file's security descriptor and attributes, or, where it cannot be
// (a file held open without delete sharing, a link), written in place behind a copy of the text
// kept at `pending`. Internal to src/platform/windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::platform {

// %SystemRoot%\System32\drivers\etc\hosts, the environment read on every call.
std::filesystem::path HostsPath();

// The file's bytes; "" when it does not exist. When `pending` exists, a write in place was cut
// short: its text is put in place first.
Result<std::string> ReadHostsFile(const std::filesystem::path& hosts,
                                  const std::filesystem::path& pending);

// Replaces the file by `text` if it still holds `expected`; kChanged otherwise.
Result<os::HostsWrite> WriteHostsFile(const std::filesystem::path& hosts,
                                      const std::filesystem::path& pending, std::string_view text,
                                      std::string_view expected);

}  // namespace keldrin::platform
