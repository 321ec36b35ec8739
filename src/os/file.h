// Durable file writes, so that a power cut never leaves a half-written file in place of a good
// one. May be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace keldrin::os {

// Creates or truncates the file (mode 0644 where modes exist), writes the data and flushes it to
// the disk before returning.
Error WriteFileSynced(const std::filesystem::path& path, std::string_view data);

// Renames `from` to `to`, replacing `to` when it exists.
Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace keldrin::os
