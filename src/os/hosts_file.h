// What every platform's writer of the hosts file shares: how the file found on disk compares
// with the text a write expects it to hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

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

// A writer that replaces the file keeps the old one under a second name until it has carried over
// what was appended to the old one after its last look. When it dies before, the next read hands
// the old file's text to this: the lines at its end that `now` lacks (back to the last one `now`
// has), with their line ends, to go to the end of `now`. A new text left by a death before the
// replacement ends in lines the file still has, and gives nothing.
inline std::string LinesLeftBehind(std::string_view old, std::string_view now) {
  // Lines compared without the CR of a CRLF end, which the last line of a file may lack.
  auto bare = [](std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
  };
  std::unordered_set<std::string_view> has;
  for (size_t at = 0; at < now.size();) {
    size_t end = now.find('\n', at);
    if (end == std::string_view::npos) end = now.size();
    has.insert(bare(now.substr(at, end - at)));
    at = end + 1;
  }
  size_t from = old.size();
  while (from > 0) {
    // The line that ends at `from`, without its line end; an empty one says nothing either way.
    size_t body = old[from - 1] == '\n' ? from - 1 : from;
    size_t start = body == 0 ? std::string_view::npos : old.rfind('\n', body - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = bare(old.substr(start, body - start));
    if (!line.empty() && has.contains(line)) break;
    from = start;
  }
  std::string left(old.substr(from));
  if (left.find_first_not_of("\r\n") == std::string::npos) return std::string();
  if (!now.empty() && !now.ends_with('\n')) left.insert(0, "\n");
  return left;
}

}  // namespace keldrin::os
