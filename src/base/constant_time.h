// Comparing secrets (password hashes, the page's token) without telling, through the time taken,
// how many leading bytes of a guess were right.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace keldrin {

// Equal contents; the time depends only on the lengths.
inline bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

inline bool EqualConstantTime(std::string_view a, std::string_view b) {
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  return EqualConstantTime(bytes(a), bytes(b));
}

}  // namespace keldrin
