// The one persisted record of the system and its JSON file. Not safe for concurrent use: the
// App's lock guards the live record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::state {

// A registry value as it was before the system first set it. In the file its kind is 0 (text),
// 1 (32-bit number) or 99 (any other registry type).
using SavedValue = os::RegValue;

// Replaced as a whole whenever it changes, never changed in place, so copies of the record can
// share it and caches can recognise an unchanged list by its address. Null means empty.
using SiteListPtr = std::shared_ptr<const std::vector<std::string>>;

struct State {
  int64_t Version = 0;
  int64_t InstalledAt = 0;
  int64_t LastSeen = 0;
  bool ProtectionOn = false;
  std::string PasswordHash;  // 64 lower-case hex digits, empty when no password
  std::string PasswordSalt;  // 32 lower-case hex digits
  int64_t WaitUntil = 0;     // end of the waiting period, 0 when none
  bool AppsAllowed = false;
  SiteListPtr CustomSites;
  SiteListPtr RemoteSites;
  int64_t RemoteFetchedAt = 0;
  int64_t RemoteLeftOut = 0;                   // sites of the last remote list that did not fit
  std::map<std::string, std::string> SafeIPs;  // safe-search host -> address
  std::map<std::string, SavedValue> SavedPolicies;  // "key path\value name" -> old value
  std::string ListsHash;        // 16 lower-case hex digits of the URL lists last written in full
  int64_t WrongPasswords = 0;   // wrong passwords in a row since the last right one
  int64_t PasswordRetryAt = 0;  // no password is checked before this time; 0 when none
  // The lived clock: milliseconds the record has lived through, counted on the clock no user can
  // set (os::SinceBootMs) and on trusted readings of the time, never on the wall clock. The wait
  // and the password delay run on it; WaitUntil and PasswordRetryAt keep their wall-clock
  // estimates for the reader of an older version.
  int64_t LivedMs = 0;
  int64_t BootMs = 0;              // the since-boot reading LivedMs was counted up to; 0: none
  int64_t WaitEndLived = 0;        // LivedMs at which the running wait ends
  int64_t TrustedAt = 0;           // the running wait's last trusted time (ms since the epoch)
  int64_t TrustedLived = 0;        // LivedMs when that time was asked for
  int64_t PasswordRetryLived = 0;  // no password is checked before LivedMs reaches this

  // The clock clamp: LastSeen becomes the greater of itself and t, and is returned, so that a
  // clock set back yields the last time seen.
  int64_t Now(int64_t t);
  // Counts the time since the last reading of the since-boot clock into LivedMs and returns it.
  // A smaller reading means the machine started again: what it has been on since then has
  // passed for certain. Either way LivedMs never grows by more than really went by.
  int64_t Live(int64_t sinceBoot);
};

// Compares the lists by content.
bool operator==(const State& a, const State& b);

// The list's entries, or an empty list for null.
const std::vector<std::string>& Sites(const SiteListPtr& list);

// A new record: version 1, installed and last seen at `now`, protection on.
State New(int64_t now);

// The file's text: two-space indentation, empty members left out, <, > and & escaped, no final
// line break.
Result<std::string> Encode(const State& s);

// The largest state file Load reads. A record with the most sites the program keeps is a small
// fraction of it.
inline constexpr uintmax_t kMaxFileBytes = 16 << 20;

// The record in the file; nullopt when the file does not exist. Unknown members are ignored and
// missing ones stay zero. A file larger than kMaxFileBytes, or one that is not a regular file, is
// an error and is not read.
Result<std::optional<State>> Load(const std::filesystem::path& path);

// The second copy of the record: the last one saved in full, read when the state file cannot be.
// "state.json.bak" beside "state.json".
std::filesystem::path BackupPath(const std::filesystem::path& path);

// Writes the record through a new temporary file beside the path, flushed to disk and renamed
// over it, readable by its owner only (os::WriteFileAtomically). Creates the folder (0755) when
// missing. Once the file is written, the same text goes to BackupPath the same way; the file's
// error is returned, the backup's goes to `backupError` when given (a failed backup leaves the
// previous one, and the file holds the record all the same).
Error Save(const std::filesystem::path& path, const State& s, Error* backupError = nullptr);

// What the state file, or failing it its backup, holds.
struct Found {
  std::optional<State> record;  // none: neither holds one (both missing, or unreadable)
  bool fromBackup = false;      // the state file was missing or unreadable; the backup gave it
  Error fileError;              // why the state file could not be read; empty when missing
  Error backupError;            // why the backup could not be read, when it was needed
};

// The record of the state file; when that is missing or cannot be read, the backup's. Changes
// nothing on disk, so a command that only looks may use it.
Found LoadWithBackup(const std::filesystem::path& path);

// Renames a file that cannot be read out of the way, to "<name>.unreadable-<UTC time>" (with
// "-2", "-3", ... when that is taken), so that the next save does not write over what it held.
// Returns the new path.
Result<std::filesystem::path> SetAside(const std::filesystem::path& path, int64_t nowMs);

}  // namespace keldrin::state
