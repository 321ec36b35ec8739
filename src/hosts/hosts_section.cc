#include "hosts/hosts_section.h"

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace keldrin::hosts {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// ASCII white space is all the hosts file format knows.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The next run of non-white-space characters at or after `pos`, or an empty view at the end.
std::string_view nextField(std::string_view s, size_t& pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  size_t begin = pos;
  while (pos < s.size() && !isSpace(s[pos])) ++pos;
  return s.substr(begin, pos - begin);
}

// The name a resolver reads from a field. glibc ends a line's content at the first "#" wherever
// it stands, so "1.2.3.4 name#x" maps name; C strings end at a NUL, so "name\0x" is name too.
// Readers that only take a "#" at the start of a field as a comment (and read past a NUL) see the
// fields after such a one as names as well: the caller goes on to them, so that a line mapping a
// blocked name for any of these readers is found.
std::string_view resolverName(std::string_view field) {
  return field.substr(0, field.find_first_of(std::string_view("#\0", 2)));
}

// Whether one line, read as resolvers read it, maps a blocked host to an address that does not
// block. Loopback and the unspecified addresses block as well as the section does.
bool mapsBlocked(std::string_view line, const std::function<bool(std::string_view)>& blocked) {
  size_t pos = 0;
  std::string_view ip = nextField(line, pos);
  if (ip.empty() || ip.front() == '#') return false;
  if (ip == "0.0.0.0" || ip == "::" || ip == "127.0.0.1") return false;
  for (std::string_view host = nextField(line, pos); !host.empty(); host = nextField(line, pos)) {
    if (host.front() == '#') break;
    if (blocked(resolverName(host))) return true;
  }
  return false;
}

enum class Marker { kNone, kBegin, kEnd };

// Markers are whole lines with exact case; indentation and trailing blanks are forgiven because
// editors add them.
Marker markerOf(std::string_view line) {
  std::string_view t = trim(line);
  if (t == kBeginMarker) return Marker::kBegin;
  if (t == kEndMarker) return Marker::kEnd;
  return Marker::kNone;
}

// What a write cut short (a full disk) leaves: the start of the begin marker as the text's last
// line, with no line end after it. A user's line that reads the same has a line end or is not
// the last.
bool cutBeginMarker(std::string_view line) {
  constexpr size_t kShortest = 3;  // "# >"
  return line.size() >= kShortest && line.size() < kBeginMarker.size() &&
         kBeginMarker.starts_with(line);
}

// The lines outside every managed section, with the marker lines themselves dropped.
std::vector<std::string_view> outsideLines(std::string_view text) {
  std::vector<std::string_view> kept;
  bool inside = false;
  std::vector<std::string_view> lines = splitLines(text);
  if (!lines.empty() && !text.ends_with('\n') && cutBeginMarker(lines.back())) lines.pop_back();
  for (std::string_view line : lines) {
    switch (markerOf(line)) {
      case Marker::kBegin:
        inside = true;
        break;
      case Marker::kEnd:
        inside = false;
        break;
      case Marker::kNone:
        if (!inside) kept.push_back(line);
        break;
    }
  }
  return kept;
}

// Strip, with room reserved for `extra` more bytes so that Apply appends without reallocating.
std::string strip(std::string_view text, size_t extra) {
  std::vector<std::string_view> kept = outsideLines(text);
  while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();
  size_t size = extra;
  for (std::string_view line : kept) size += line.size() + kCRLF.size();
  std::string out;
  out.reserve(size);
  for (std::string_view line : kept) {
    out += line;
    out += kCRLF;
  }
  return out;
}

// normalizeEOL drops a CR exactly when an LF follows it; every other character survives.
bool droppedCR(std::string_view s, size_t i) {
  return s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
}

// The first position at or after `i` whose character survives normalizeEOL.
size_t skipDroppedCR(std::string_view s, size_t i) {
  return i < s.size() && droppedCR(s, i) ? i + 1 : i;
}

// True when normalizeEOL(text) holds normalizeEOL(section) starting at the surviving character
// at `start`, compared without building either normalised copy.
bool matchesAt(std::string_view text, size_t start, std::string_view section) {
  size_t t = start;
  size_t s = 0;
  for (;;) {
    t = skipDroppedCR(text, t);
    s = skipDroppedCR(section, s);
    if (s == section.size()) return true;
    if (t == text.size() || text[t] != section[s]) return false;
    ++t;
    ++s;
  }
}

}  // namespace

std::string Section(std::span<const std::string> hostNames, std::span<const Mapping> mappings) {
  constexpr std::string_view kIPv4 = "0.0.0.0 ";
  constexpr std::string_view kIPv6 = ":: ";
  size_t size = kBeginMarker.size() + kEndMarker.size() + 2 * kCRLF.size();
  for (const Mapping& m : mappings) size += m.IP.size() + 1 + m.Host.size() + kCRLF.size();
  for (const std::string& host : hostNames) {
    size += kIPv4.size() + kIPv6.size() + 2 * (host.size() + kCRLF.size());
  }
  std::string out;
  out.reserve(size);
  out += kBeginMarker;
  out += kCRLF;
  for (const Mapping& m : mappings) {
    out += m.IP;
    out += ' ';
    out += m.Host;
    out += kCRLF;
  }
  for (const std::string& host : hostNames) {
    out += kIPv4;
    out += host;
    out += kCRLF;
    out += kIPv6;
    out += host;
    out += kCRLF;
  }
  out += kEndMarker;
  out += kCRLF;
  return out;
}

std::string Strip(std::string_view text) { return strip(text, 0); }

bool HasSection(std::string_view text, std::string_view section) {
  // The marker holds no CR or LF, so normalizeEOL neither makes nor breaks an occurrence: the
  // count and the position found here hold for the normalised text as well.
  size_t marker = text.find(kBeginMarker);
  if (marker == std::string_view::npos ||
      text.find(kBeginMarker, marker + kBeginMarker.size()) != std::string_view::npos) {
    return false;
  }
  // A section always starts with its marker; anything else is not one of ours.
  size_t inSection = section.find(kBeginMarker);
  if (inSection == std::string_view::npos) return false;

  // Any occurrence of the section must put its first marker on the text's only one, so there is
  // a single candidate: `before` surviving characters ahead of the marker.
  size_t before = inSection;
  for (size_t i = 0; i < inSection; ++i) {
    if (droppedCR(section, i)) --before;
  }
  size_t start = marker;
  while (before > 0) {
    if (start == 0) return false;
    --start;
    if (!droppedCR(text, start)) --before;
  }
  return matchesAt(text, start, section);
}

std::vector<std::string> Overrides(std::string_view text,
                                   const std::function<bool(std::string_view)>& blocked) {
  std::vector<std::string> found;
  if (!blocked) return found;
  for (std::string_view line : outsideLines(text)) {
    bool listed = mapsBlocked(line, blocked);
    // glibc reads a lone CR as a blank, as mapsBlocked does; a reader that ends a line there too
    // (old Mac line ends) sees the pieces as lines of their own.
    if (!listed && line.find('\r') != std::string_view::npos) {
      for (size_t start = 0; !listed && start <= line.size();) {
        size_t cr = line.find('\r', start);
        if (cr == std::string_view::npos) cr = line.size();
        listed = mapsBlocked(line.substr(start, cr - start), blocked);
        start = cr + 1;
      }
    }
    if (listed) found.emplace_back(line);
  }
  return found;
}

std::string RemoveLines(std::string_view text, std::span<const std::string> lines) {
  if (lines.empty()) return std::string(text);
  std::unordered_map<std::string_view, size_t> pending;
  pending.reserve(lines.size());
  for (const std::string& line : lines) ++pending[line];

  std::vector<std::string_view> all = splitLines(text);
  std::string out;
  out.reserve(text.size() + all.size() + kCRLF.size());
  bool first = true;
  for (std::string_view line : all) {
    if (auto it = pending.find(line); it != pending.end() && it->second > 0) {
      --it->second;
      continue;
    }
    if (!first) out += kCRLF;
    out += line;
    first = false;
  }
  if (text.ends_with('\n') && !out.empty()) out += kCRLF;
  return out;
}

std::string Apply(std::string_view text, std::string_view section) {
  std::string out = strip(text, kCRLF.size() + section.size());
  if (!out.empty()) out += kCRLF;
  out += section;
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text made of one line ending is one empty line whose ending is dropped: no lines at all.
  if (text == "\n" || text == kCRLF) return lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace keldrin::hosts
