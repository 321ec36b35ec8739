// Durable file writes that never go through a link someone else planted, so that a power cut
// never leaves a half-written file in place of a good one and a user who could put a link in
// the program's way gains nothing by it. May be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace keldrin::os {

// Who may read a file the program writes. POSIX: the file's mode, set exactly whatever the umask
// (0600 and 0644). Windows: kOwner files carry the rights they inherit from their folder (the
// data folder's: SYSTEM and Administrators only); kEveryoneReads files get their own protected
// rights, SYSTEM and Administrators full control and Users read.
enum class FileAccess { kOwner, kEveryoneReads };

// Replaces the file at `path` by one holding `data`, so that a crash leaves either the old file
// or the new one. The data goes to a new temporary file beside `path` (a fresh name, created
// exclusively and never through a link), is flushed to the disk and renamed over `path`. A link
// at `path` is replaced, not written through. The temporary file is removed when a step fails.
Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                          FileAccess access);

// Appends `data` to the file, creating it with `access` when missing (on POSIX an existing file
// is set to that mode too). What is not a plain file of the program's own at `path` (a link, a
// file with other hard links, a file of another owner) is removed and a new file made in its
// place, never written through. Appends from several processes do not interleave within a call.
Error AppendToFile(const std::filesystem::path& path, std::string_view data, FileAccess access);

// Renames `from` to `to`, replacing `to` when it exists (a link at `to` is itself replaced).
//
// All three refuse to work in a folder that is itself a link (a user could have made the data
// folder as one before the install): the error says so, and nothing is written where it points.
Error RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace keldrin::os
