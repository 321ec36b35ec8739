// What every platform's writer of the hosts file shares: how the file found on disk compares
// with the text a write expects it to hold.
#pragma once

#include <cstdint>
#include <string_view>

namespace keldrin::os {

enum class HostsSince : uint8_t {
  kSame,
  kAppended,  // what was expected, followed by more: lines the user added since
  kChanged,
};

inline HostsSince CompareHosts(std::string_view now, std::string_view want) {
  if (now == want) return HostsSince::kSame;
  if (now.size() > want.size() && now.starts_with(want)) return HostsSince::kAppended;
  return HostsSince::kChanged;
}

// Lines the user appends while a write is under way are carried over to the end of the new text,
// where they would have landed a moment later, rather than lost or made a reason to give up:
// while someone keeps appending, a write would otherwise never find the file unchanged. At most
// this many times in one write.
inline constexpr int kHostsCatchUps = 20;

}  // namespace keldrin::os
