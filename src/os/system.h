// The engine's only way to the operating system: the hosts file, the DNS cache and resolver, the
// machine-wide registry (local machine, 64-bit view) and the process list. Implemented by the
// Windows adapter, the Linux adapter and the tests' FakeSystem.
//
// Every operation may be called from two threads at once (a pass, and the program watch beside
// it); implementations hold no state of their own, or guard it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keldrin::os {

// The kinds of registry value the system tells apart.
enum class ValueKind : uint8_t {
  kString,  // REG_SZ (and REG_EXPAND_SZ when read)
  kNumber,  // REG_DWORD
  kOther,   // any other registry type: read, never written
};

// A registry value as read: whether it exists, its kind, and its text or number.
struct RegValue {
  bool Existed = false;
  ValueKind Kind = ValueKind::kString;
  std::string Str;
  uint32_t Num = 0;
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// One value to write.
struct Value {
  std::string Path;  // key path below the local-machine hive
  std::string Name;
  ValueKind Kind = ValueKind::kString;  // kString, else written as a number
  std::string Str;
  uint32_t Num = 0;

  // Path, one backslash, Name: how the value is named in saved values and in error lines.
  std::string Key() const { return Path + "\\" + Name; }
  friend bool operator==(const Value&, const Value&) = default;
};

// One running process. What a process is does not change while it runs (a Linux process that
// starts another program is read again), so implementations read each process once and keep what
// they read, by process id and start time.
struct Proc {
  uint32_t PID = 0;
  std::string Name;               // file name of the executable, as the process list spells it
  std::string Path;               // full image path; empty when it cannot be read
  uint64_t Start = 0;             // when it started, in the system's own units; 0 when unknown
  std::string ShortName;          // the kernel's short name for it (Linux); empty elsewhere
  std::vector<std::string> Args;  // its command line, program first; empty when unreadable
  // What its executable's version resource names it (Windows); empty when it names nothing.
  std::string OriginalName;  // OriginalFilename
  std::string InternalName;
  std::string ProductName;
  friend bool operator==(const Proc&, const Proc&) = default;
};

// What WriteHosts did.
enum class HostsWrite : uint8_t {
  kWritten,  // the file now holds the text
  kChanged,  // the file no longer held what the caller read: nothing was written
};

// "1", "2", ...: the value name of item i of a list key (SetList).
inline std::string ItemName(size_t i) { return std::to_string(i + 1); }

class System {
 public:
  virtual ~System() = default;

  // Deletes the key with all its values. A missing key is success; a key that has subkeys is an
  // error.
  [[nodiscard]] virtual Error DeleteKey(std::string_view path) = 0;

  // Clears the resolver's cache. Failures are ignored.
  virtual void FlushDNS() = 0;

  // Reads one value. A missing key or value gives Existed false and no error; the kind is
  // kString (Str set), kNumber (Num set) or kOther. Only other failures are errors.
  [[nodiscard]] virtual Result<RegValue> GetValue(std::string_view path, std::string_view name) = 0;

  // Terminates the process with exit code 1. An ended or unknown process is an error.
  [[nodiscard]] virtual Error Kill(uint32_t pid) = 0;

  // The running processes.
  [[nodiscard]] virtual Result<std::vector<Proc>> Processes() = 0;

  // A small file (up to `maxBytes`) as the process `pid` names it: a relative path is taken from
  // the process's working directory. Only a regular file is read; anything else, a larger file,
  // a missing one or a process that cannot be looked into is an error.
  [[nodiscard]] virtual Result<std::string> ReadProcessFile(uint32_t pid, std::string_view path,
                                                            size_t maxBytes) = 0;

  // The whole hosts file, byte for byte. A missing file reads as "" with no error; a path that
  // is not a regular file (a folder, a FIFO, a device) is an error at once. A write in place that
  // was cut short (see WriteHosts) is finished first.
  [[nodiscard]] virtual Result<std::string> ReadHosts() = 0;

  // The host's IPv4 addresses in resolver order, without the unspecified and loopback
  // addresses. Any failure gives an empty list.
  virtual std::vector<std::string> Resolve(std::string_view host) = 0;

  // Puts back a value as GetValue returned it: writes it when it existed as text or number,
  // otherwise deletes it. A value or key that is already missing is success.
  [[nodiscard]] virtual Error RestoreValue(std::string_view path, std::string_view name,
                                           const RegValue& saved) = 0;

  // Replaces the key by a fresh one holding the items as text values ItemName(0), ItemName(1),
  // ... in order.
  [[nodiscard]] virtual Error SetList(std::string_view path,
                                      std::span<const std::string> items) = 0;

  // Writes the value (REG_SZ for kString, else REG_DWORD), creating its key when needed.
  [[nodiscard]] virtual Error SetValue(const Value& v) = 0;

  // Replaces the whole hosts file by the text, byte for byte, if it still holds `expected` (what
  // the caller read; "" for a missing file), and kChanged without writing when it does not. Bytes
  // appended to `expected` since (lines a user added) are not a change: they are kept, at the end
  // of the new text, where they would have landed a moment later.
  // The text replaces the file at once, keeping its owner, rights and attributes: readers see
  // the old text or the new one, and a crash leaves one of them. Where that cannot be done (a
  // hosts file that is a mount point or a link, or held open by another program on Windows), the
  // file is written in place, after a copy of the text was kept in the data folder: the next
  // ReadHosts finishes a write that was cut short. A path that is not a regular file is an error
  // at once; other failures are tried again a few times before they are returned.
  [[nodiscard]] virtual Result<HostsWrite> WriteHosts(std::string_view text,
                                                      std::string_view expected) = 0;
};

// The system of the platform being built: the Windows adapter or the Linux one.
std::unique_ptr<System> NewSystem();

}  // namespace keldrin::os
