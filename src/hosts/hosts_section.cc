#include "hosts/hosts_section.h"

#include <algorithm>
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

enum class Marker { kNone, kBegin, kEnd, kEditedEnd };

// One line as the section reads it. A begin marker may follow text of the user's on the same line
// (a line whose end was lost, a lone CR, a byte-order mark at the file's start): that text is
// `before`, a line of its own, and the marker is ours all the same.
struct Classified {
  Marker marker = Marker::kNone;
  std::string_view before;
};

// Markers have exact case; indentation and trailing blanks are forgiven because editors add them.
// An end marker with more text after it is one that was edited.
Classified classify(std::string_view line) {
  const size_t at = line.find(kBeginMarker);
  if (at != std::string_view::npos && trim(line.substr(at + kBeginMarker.size())).empty()) {
    std::string_view before = line.substr(0, at);
    if (trim(before).empty()) return {Marker::kBegin, {}};
    // A lone CR was the end of the user's line: the line end added in its place replaces it.
    if (before.ends_with('\r')) before.remove_suffix(1);
    // What stands before the marker and reads as a marker itself is ours too.
    if (classify(before).marker != Marker::kNone) return {Marker::kBegin, {}};
    return {Marker::kBegin, before};
  }
  std::string_view t = trim(line);
  if (t == kEndMarker) return {Marker::kEnd, {}};
  if (t.starts_with(kEndMarker)) return {Marker::kEditedEnd, {}};
  return {};
}

// The lines a section writes besides its markers: "0.0.0.0 name", ":: name", and the safe-search
// mappings "address name" for one of `mapped`; one space, nothing else on the line.
bool isOurLine(std::string_view line, std::span<const std::string> mapped) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) return false;
  std::string_view ip = line.substr(0, space);
  std::string_view host = line.substr(space + 1);
  for (char c : line) {
    if (c != ' ' && isSpace(c)) return false;
  }
  if (host.find(' ') != std::string_view::npos) return false;
  if (ip == "0.0.0.0" || ip == "::") return true;
  return std::find(mapped.begin(), mapped.end(), host) != mapped.end();
}

// What a write cut short (a full disk) leaves: the start of the begin marker as the text's last
// line, with no line end after it. A user's line that reads the same has a line end or is not
// the last.
bool cutBeginMarker(std::string_view line) {
  constexpr size_t kShortest = 3;  // "# >"
  return line.size() >= kShortest && line.size() < kBeginMarker.size() &&
         kBeginMarker.starts_with(line);
}

// The user's lines: those outside every managed section, the text in front of a begin marker,
// and in a section whose end marker is missing or was edited, every line that is not
// recognisably ours. `unended` is set when there is such a section.
std::vector<std::string_view> outsideLines(std::string_view text,
                                           std::span<const std::string> mapped,
                                           bool* unended = nullptr) {
  std::vector<std::string_view> lines = splitLines(text);
  if (!lines.empty() && !text.ends_with('\n') && cutBeginMarker(lines.back())) lines.pop_back();
  std::vector<Classified> kinds;
  kinds.reserve(lines.size());
  for (std::string_view line : lines) kinds.push_back(classify(line));

  std::vector<std::string_view> kept;
  for (size_t i = 0; i < lines.size();) {
    if (kinds[i].marker != Marker::kBegin) {
      // An end marker outside any section is ours; an edited one may be anybody's.
      if (kinds[i].marker != Marker::kEnd) kept.push_back(lines[i]);
      ++i;
      continue;
    }
    if (!kinds[i].before.empty()) kept.push_back(kinds[i].before);
    size_t end = i + 1;
    while (end < lines.size() && kinds[end].marker == Marker::kNone) ++end;
    if (end < lines.size() && kinds[end].marker == Marker::kEnd) {
      i = end + 1;  // a whole section: every line of it is ours
      continue;
    }
    // No end marker, or an edited one: the section reaches to the next begin marker or to the
    // end of the text, and only what it would have written itself goes.
    if (unended != nullptr) *unended = true;
    for (++i; i < lines.size() && kinds[i].marker != Marker::kBegin; ++i) {
      if (kinds[i].marker == Marker::kNone && !isOurLine(lines[i], mapped)) {
        kept.push_back(lines[i]);
      }
    }
  }
  return kept;
}

// Strip, with room reserved for `extra` more bytes so that Apply appends without reallocating.
std::string strip(std::string_view text, size_t extra, std::span<const std::string> mapped) {
  std::vector<std::string_view> kept = outsideLines(text, mapped);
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

std::string Strip(std::string_view text, std::span<const std::string> mapped) {
  return strip(text, 0, mapped);
}

bool HasUnendedSection(std::string_view text) {
  bool unended = false;
  (void)outsideLines(text, {}, &unended);
  return unended;
}

bool HasSection(std::string_view text, std::string_view section) {
  // The marker holds no CR or LF, so normalizeEOL neither makes nor breaks an occurrence: the
  // count and the position found here hold for the normalised text as well.
  size_t marker = text.find(kBeginMarker);
  if (marker == std::string_view::npos ||
      text.find(kBeginMarker, marker + kBeginMarker.size()) != std::string_view::npos) {
    return false;
  }
  // A marker after text of the user's on its line is recognised but not in its place: the text
  // goes to a line of its own. Indentation is forgiven.
  size_t lineStart = marker;
  while (lineStart > 0 && (text[lineStart - 1] == ' ' || text[lineStart - 1] == '\t')) --lineStart;
  if (lineStart > 0 && text[lineStart - 1] != '\n') return false;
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
  for (std::string_view line : outsideLines(text, {})) {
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
  auto take = [&pending](std::string_view line) {
    auto it = pending.find(line);
    if (it == pending.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  for (std::string_view line : all) {
    if (take(line)) continue;
    // A listed line in front of a begin marker goes, the marker stays.
    if (Classified c = classify(line); !c.before.empty() && take(c.before)) {
      line.remove_prefix(line.find(kBeginMarker));
    }
    if (!first) out += kCRLF;
    out += line;
    first = false;
  }
  if (text.ends_with('\n') && !out.empty()) out += kCRLF;
  return out;
}

std::string Apply(std::string_view text, std::string_view section,
                  std::span<const std::string> mapped) {
  std::string out = strip(text, kCRLF.size() + section.size(), mapped);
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
