// The hosts file of a POSIX system, as System's ReadHosts and WriteHosts promise it: read without
// hanging on what is not a file, replaced at once through a temporary file beside it and a
// rename, or, where a rename cannot replace it, written in place behind a copy of the text kept
// at `pending`. Internal to src/platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::platform::posix {

// The file's bytes; "" when it does not exist. When `pending` exists, a write in place was cut
// short: its text is put in place first.
Result<std::string> ReadHostsFile(const std::filesystem::path& hosts,
                                  const std::filesystem::path& pending);

// Replaces the file by `text` if it still holds `expected`; kChanged otherwise.
Result<os::HostsWrite> WriteHostsFile(const std::filesystem::path& hosts,
                                      const std::filesystem::path& pending, std::string_view text,
                                      std::string_view expected);

}  // namespace keldrin::platform::posix
