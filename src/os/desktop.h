// What the user's desktop offers the command line: the default browser, and who listens where a
// browser would reach the settings page. One implementation per platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keldrin::os {

// Opens the address in the default browser, without a shell.
Error OpenURL(std::string_view url);

// Who listens on a TCP port of this machine's loopback, where a browser would reach the page.
struct PortListener {
  enum class Kind : uint8_t {
    kNobody,   // nothing listens
    kKeldrin,  // the Keldrin service (or `keldrin run`: this same program) and nothing else
    kOther,    // another program, alone or beside Keldrin
  };
  Kind kind = Kind::kNobody;
  std::string name;  // kOther: the program's name and process id where they can be told
};
// Looks the port's listeners up (Windows: the system's TCP table and its owning processes;
// Linux: the sockets in /proc and the processes holding them).
PortListener FindPortListener(uint16_t port);

}  // namespace keldrin::os
