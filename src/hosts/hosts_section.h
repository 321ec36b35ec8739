// The managed section of the hosts file, as pure text operations: render it, recognise it, take
// it out, find and delete user lines that undo it, and put it in place. Every operation is linear
// in the text and safe to call from any thread. Produced text uses CR LF line endings; when
// reading, CR LF and lone LF both end a line.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::hosts {

inline constexpr std::string_view kBeginMarker =
    "# >>> Keldrin - blocked sites (managed automatically, do not edit) >>>";
inline constexpr std::string_view kEndMarker = "# <<< Keldrin <<<";

// One line of the section that maps a host to a fixed address.
struct Mapping {
  std::string IP;
  std::string Host;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The section text: begin marker, the mappings, "0.0.0.0 host" and ":: host" for each host
// name in the order given, end marker; every line ended by CR LF.
std::string Section(std::span<const std::string> hostNames, std::span<const Mapping> mappings);

// The text without any managed section, CR LF endings, no trailing blank lines; empty when
// nothing is left. Text in front of a begin marker on its line is kept as a line of its own. Of a
// section whose end marker is missing or was edited only the lines it would have written itself
// go (the markers, "0.0.0.0 name", ":: name", and "address name" for a name in `mapped`, the
// safe-search names); every other line after its begin marker is kept.
std::string Strip(std::string_view text, std::span<const std::string> mapped = {});

// Whether the text has a section whose end marker is missing or was edited.
bool HasUnendedSection(std::string_view text);

// True when the text holds exactly this section (either line ending) and exactly one begin
// marker, which starts its line. A section without a begin marker (not one Section made) is never
// held.
bool HasSection(std::string_view text, std::string_view section);

// The lines outside any section that map a host passing `blocked` to an address other than
// 0.0.0.0, :: or 127.0.0.1; untrimmed, in file order, once per occurrence. A line is read as
// resolvers read it: a field that starts with "#" ends it, and a name ends at a "#" or a NUL
// glued to it ("1.2.3.4 name#x" maps name).
std::vector<std::string> Overrides(std::string_view text,
                                   const std::function<bool(std::string_view)>& blocked);

// The text without the listed lines (the earliest occurrences, as many as listed).
std::string RemoveLines(std::string_view text, std::span<const std::string> lines);

// The user's lines of the text (as Strip keeps them) followed by one empty line and the section.
std::string Apply(std::string_view text, std::string_view section,
                  std::span<const std::string> mapped = {});

// Internal, exposed for tests.
// The lines of the text: CR LF and LF end a line, a final line ending adds no empty line. The
// views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace keldrin::hosts
