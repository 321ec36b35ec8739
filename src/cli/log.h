// The log file: one line per event, "YYYY-MM-DD HH:MM:SS message" in local time with CR LF,
// set aside as "<file>.old" once it is larger than 1 MiB. The one log writer of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace keldrin::cli {

inline constexpr uintmax_t kLogRotateBytes = 1 << 20;

// Appends one line to the log file at `path`. Never fails visibly: a file that cannot be opened
// or written loses the line. Safe from several threads (one lock for the whole process).
void logLineTo(const std::filesystem::path& path, std::string_view message);

// logLineTo the data folder's log file.
void logLine(std::string_view message);

}  // namespace keldrin::cli
