// Letter case of ASCII text, as HTTP header names, JSON keys, registry names and program names
// compare it. Other bytes (UTF-8 included) are left as they are.
#pragma once

#include <string_view>

namespace keldrin {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace keldrin
