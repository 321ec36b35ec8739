// Checks on the program's constant tables, made when it is compiled.
#pragma once

#include <span>
#include <string_view>

namespace keldrin {

// Whether every entry of the table has text.
consteval bool NoEmptyEntry(std::span<const std::string_view> table) {
  for (std::string_view entry : table) {
    if (entry.empty()) return false;
  }
  return true;
}

}  // namespace keldrin
