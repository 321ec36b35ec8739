// A small stand-in for the machine-wide registry, for the keys that no program of the system reads
// from a file of its own: one JSON file that maps key paths, spelled as the engine writes them
// (backslashes and all), to their values with kinds:
//
//   {"SOFTWARE\\Policies\\Google\\Chrome": {"IncognitoModeAvailability": {"type": "dword",
//    "value": 1}, "DnsOverHttpsMode": {"type": "sz", "value": "off"}}}
//
// Key paths and value names compare without regard to ASCII case, as the registry does. Only
// "sz" (text) and "dword" (32-bit number) are written; any other type name ("binary", "qword",
// "multi_sz", ...) is read as an other kind. A key exists once created, also when empty; a key
// has subkeys when another key's path continues its path with a backslash.
//
// A missing file is an empty registry. A file that cannot be read, is larger than 16 MiB or is not
// in this shape is an error for reads and writes alike, and is never replaced: it may hold the
// values to put back.
//
// Every function may be called from any thread. Changes are read-modify-write, serialised within
// the process by a mutex and between processes by a lock on the file's folder, and land through
// a flushed temporary file and a rename, so a reader sees the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::platform::registry {

// The value; Existed false (and no error) when the key or the value is missing.
Result<os::RegValue> Get(const std::filesystem::path& file, std::string_view key,
                         std::string_view name);
// Writes the value as text for kString, else as a number, creating the key when needed and
// replacing a value of another type.
Error Set(const std::filesystem::path& file, std::string_view key, std::string_view name,
          os::ValueKind kind, std::string_view str, uint32_t num);
// Deletes the value; a missing key or value is success. The key stays.
Error DeleteValue(const std::filesystem::path& file, std::string_view key, std::string_view name);
// Deletes the key with its values; a missing key is success, a key with subkeys an error.
Error DeleteKey(const std::filesystem::path& file, std::string_view key);
// Replaces the key by a fresh one holding exactly the items as text values "1", "2", ...; fails
// like DeleteKey, and then changes nothing.
Error ReplaceKey(const std::filesystem::path& file, std::string_view key,
                 std::span<const std::string> items);

// Every key of the file with its values, in the file's order (none for a missing file): what
// the store holds, to be moved elsewhere.
struct Key {
  std::string Path;
  std::vector<std::pair<std::string, os::RegValue>> Values;
};
Result<std::vector<Key>> ReadAll(const std::filesystem::path& file);

}  // namespace keldrin::platform::registry
