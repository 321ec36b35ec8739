// The browsers' own policy files on Linux, standing in for the registry keys below
// SOFTWARE\Policies that the engine writes. Every path is below $KELDRIN_ROOT:
//
//   SOFTWARE\Policies\Google\Chrome          etc/opt/chrome/policies/managed/keldrin.json
//   SOFTWARE\Policies\Microsoft\Edge         etc/opt/edge/policies/managed/keldrin.json
//   SOFTWARE\Policies\BraveSoftware\Brave    etc/brave/policies/managed/keldrin.json
//   SOFTWARE\Policies\Chromium               etc/chromium/policies/managed/keldrin.json
//   SOFTWARE\Policies\Vivaldi                etc/opt/vivaldi/policies/managed/keldrin.json
//   SOFTWARE\Policies\YandexBrowser          etc/opt/yandex/browser/policies/managed/keldrin.json
//   SOFTWARE\Policies\Mozilla\Firefox        etc/firefox/policies/policies.json ("policies")
//
// A browser's key is the JSON object of its policies (the whole file for the Chromium family,
// Firefox's "policies" member); a subkey is a member holding an object, or holding an array (a
// list key, whose values are its items named "1", "2", ...). A value is any other member. Numbers
// read as the registry's 32-bit numbers, and so do true and false (1 and 0), which the browsers
// expect for their on/off policies and get; text reads as text; anything else as an other kind.
// The Chromium family's dictionary policies (ProxySettings, ExtensionSettings) are values that
// hold JSON: text in the registry, the JSON object itself in the file.
//
// The registry contract (os/system.h) holds, with the differences a JSON file brings: names are
// compared as the browsers compare them, with case; a key emptied of its values and subkeys goes
// with them, and a file left holding nothing of anyone's is deleted; a list key's items can only
// be replaced as a whole, or taken off from the end.
//
// The Chromium-family files are Keldrin's own, beside whatever else is in the managed folder.
// Firefox's file is shared with other administrators: every member that is not Keldrin's stays as
// it was. Firefox reads the file in its installation's distribution folder only while the system
// one is missing, so a system file is started from that one's policies, and is deleted again when
// it comes back to them.
//
// A file that cannot be read, is larger than 16 MiB or is not a JSON object (with an object for
// Firefox's "policies") is an error for reads and writes alike, and is never replaced. Files are
// written with mode 0644 and folders made with 0755, whatever the umask, since the browsers run as
// ordinary users; a file is replaced through a flushed temporary file and a rename, outside the
// folder that the browser reads. Every function may be called from any thread; changes are
// serialised within the process and, through a lock on the file's folder, between processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/system.h"

namespace keldrin::platform::policies {

// Where a registry key lives: a browser's file, and the members that lead from the browser's
// key to it (none for the browser's key itself).
struct Place {
  size_t browser = 0;
  std::vector<std::string> members;
};

// The place of the key (compared without regard to ASCII case, as the registry does), or nullopt
// when no browser reads it.
std::optional<Place> Find(std::string_view key);

// Every browser's policy file (a change to one may undo what Keldrin wrote there).
std::vector<std::filesystem::path> Files();

Result<os::RegValue> Get(const Place& place, std::string_view name);
Error Set(const Place& place, std::string_view name, os::ValueKind kind, std::string_view str,
          uint32_t num);
Error DeleteValue(const Place& place, std::string_view name);
Error DeleteKey(const Place& place);
Error ReplaceKey(const Place& place, std::span<const std::string> items);

}  // namespace keldrin::platform::policies
