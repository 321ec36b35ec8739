#include "hosts/hosts_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::hosts {
namespace {

using Lines = std::vector<std::string>;

const std::string B(kBeginMarker);
const std::string E(kEndMarker);

// Straightforward forms of the line rules, to hold the linear implementations against.
std::string refNormalize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

Lines refSplit(std::string_view s) {
  std::string n = refNormalize(s);
  if (!n.empty() && n.back() == '\n') n.pop_back();
  Lines lines;
  if (n.empty()) return lines;
  size_t start = 0;
  for (size_t lf; (lf = n.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(n.substr(start, lf - start));
  }
  lines.push_back(n.substr(start));
  return lines;
}

bool refHasSection(std::string_view text, std::string_view section) {
  size_t markers = 0;
  for (size_t p = text.find(B); p != std::string_view::npos; p = text.find(B, p + 1)) ++markers;
  size_t at = text.find(B);
  std::string_view before = text.substr(0, at == std::string_view::npos ? 0 : at);
  size_t lf = before.rfind('\n');
  std::string_view indent = lf == std::string_view::npos ? before : before.substr(lf + 1);
  return markers == 1 && section.find(B) != std::string_view::npos &&
         indent.find_first_not_of(" \t") == std::string_view::npos &&
         refNormalize(text).find(refNormalize(section)) != std::string::npos;
}

// Every string over `alphabet` made of at most `maxPieces` pieces.
std::vector<std::string> compositions(const std::vector<std::string>& alphabet, int maxPieces) {
  std::vector<std::string> all = {""};
  std::vector<std::string> last = {""};
  for (int n = 1; n <= maxPieces; ++n) {
    std::vector<std::string> next;
    for (const std::string& prefix : last) {
      for (const std::string& piece : alphabet) next.push_back(prefix + piece);
    }
    all.insert(all.end(), next.begin(), next.end());
    last = std::move(next);
  }
  return all;
}

// A small stand-in for the site rules: blocked.com and its sub-domains, any case, one trailing
// dot allowed.
bool blockedHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.ends_with('.')) h.pop_back();
  return h == "blocked.com" || h.ends_with(".blocked.com");
}

const std::vector<std::string> kNames = {"blocked.com", "www.blocked.com"};
const std::vector<Mapping> kMappings = {{"216.239.38.120", "www.google.com"}};
const std::string S = Section(kNames, kMappings);
const std::string SL = refNormalize(S);
const std::string kOld = B + "\r\n0.0.0.0 old.com\r\n:: old.com\r\n" + E + "\r\n";

Lines toLines(const std::vector<std::string_view>& views) {
  return Lines(views.begin(), views.end());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(HostsSection, SectionBytes) {
  EXPECT_EQ(S,
            "# >>> Keldrin - blocked sites (managed automatically, do not edit) >>>\r\n"
            "216.239.38.120 www.google.com\r\n"
            "0.0.0.0 blocked.com\r\n"
            ":: blocked.com\r\n"
            "0.0.0.0 www.blocked.com\r\n"
            ":: www.blocked.com\r\n"
            "# <<< Keldrin <<<\r\n");
  EXPECT_EQ(Section({}, {}), B + "\r\n" + E + "\r\n");
}

TEST(HostsSection, SplitLinesMatchesNormalizeThenSplit) {
  // Every short text over CR, LF and one letter, which covers CR runs, lone CRs and texts made
  // only of line endings.
  for (const std::string& text : compositions({"a", "\r", "\n"}, 7)) {
    std::vector<std::string_view> got = splitLines(text);
    Lines want = refSplit(text);
    ASSERT_EQ(toLines(got), want) << testing::PrintToString(text);
    for (std::string_view line : got) {
      ASSERT_TRUE(line.data() >= text.data() &&
                  line.data() + line.size() <= text.data() + text.size())
          << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(toLines(splitLines("a\r\r\nb")), (Lines{"a\r", "b"}));
  EXPECT_EQ(toLines(splitLines("a\rb\r")), (Lines{"a\rb\r"}));
  EXPECT_EQ(toLines(splitLines("\r\n")), Lines{});
  EXPECT_EQ(toLines(splitLines("\n\n")), (Lines{"", ""}));
}

TEST(HostsSection, HasSectionCases) {
  std::string noFinal = S.substr(0, S.size() - 2);
  struct Row {
    const char* name;
    std::string text;
    bool want;
  } rows[] = {
      {"section alone", S, true},
      {"after user lines", "a\r\n\r\n" + S, true},
      {"LF text", "a\n\n" + SL, true},
      {"mixed endings", "a\n" + SL.substr(0, SL.find("0.0.0.0")) + S.substr(S.find("0.0.0.0")),
       true},
      {"user lines after it", S + "10.0.0.1 nas\r\n", true},
      {"no line ending after end marker", "a\r\n" + noFinal, false},
      {"twice", S + S, false},
      {"marker text in a user line", "# x " + B + " y\r\n" + S, false},
      {"different content", "a\r\n" + kOld, false},
      {"empty text", "", false},
      {"lone CR ending", "a\r\n" + B + "\r" + S.substr(B.size() + 2), false},
      {"indented", "a\r\n \t" + S, true},
      // Recognised, but the text in front of the marker must go to a line of its own.
      {"text before the marker", "10.0.0.5 nas " + S, false},
      {"lone CR before the marker", "10.0.0.5 nas\r" + S, false},
      {"byte-order mark before the marker", "\xEF\xBB\xBF" + S, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HasSection(row.text, S), row.want) << row.name;
    EXPECT_EQ(HasSection(row.text, SL), row.want) << row.name << " (LF section)";
  }
}

TEST(HostsSection, HasSectionMatchesPlainSearch) {
  // Texts and sections built from the marker and line-ending pieces reach every placement of
  // the marker relative to the CRs that normalising drops, on both sides.
  std::vector<std::string> texts = compositions({B, "\r", "\n", "a"}, 5);
  std::vector<std::string> sections = compositions({B, "\r", "\n", "a"}, 3);
  for (const std::string& text : texts) {
    for (const std::string& section : sections) {
      ASSERT_EQ(HasSection(text, section), refHasSection(text, section))
          << testing::PrintToString(text) << " / " << testing::PrintToString(section);
    }
  }
  // Sections without a marker are never held, whatever the text.
  std::vector<std::string> tails = compositions({"a", "b", "\r", "\n"}, 4);
  std::vector<std::string> patterns = compositions({"a", "b", "\r", "\n"}, 4);
  for (const std::string& tail : tails) {
    std::string text = B + tail;
    for (const std::string& section : patterns) {
      ASSERT_EQ(HasSection(text, section), refHasSection(text, section))
          << testing::PrintToString(text) << " / " << testing::PrintToString(section);
    }
  }
}

TEST(HostsSection, Strip) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  } rows[] = {
      {"empty", "", ""},
      {"only a section", S, ""},
      {"user lines and section", "a\r\n\r\n" + S, "a\r\n"},
      {"LF endings", "a\nb", "a\r\nb\r\n"},
      {"begin without end keeps what is not ours", "a\r\n" + B + "\r\nb\r\nc\r\n",
       "a\r\nb\r\nc\r\n"},
      {"end without begin", "a\r\n" + E + "\r\nb\r\n", "a\r\nb\r\n"},
      {"every section", "a\r\n" + kOld + "b\n" + S + "c\r\n", "a\r\nb\r\nc\r\n"},
      {"indented markers", "a\r\n  " + B + " \r\nx\r\n\t" + E + "\t\r\n", "a\r\n"},
      {"other case is a user line", lower(B) + "\r\nx\r\n" + E + "\r\n", lower(B) + "\r\nx\r\n"},
      {"extra text is a user line", B + " !\r\nx\r\n" + E + " !\r\n",
       B + " !\r\nx\r\n" + E + " !\r\n"},
      {"trailing blanks go, inner blanks and indents stay", "  a \r\n\r\n\tb\r\n \t\r\n\r\n\n",
       "  a \r\n\r\n\tb\r\n"},
      // What a write cut short leaves at the end of the file.
      {"cut begin marker last", "a\r\n\r\n" + B.substr(0, 24), "a\r\n"},
      {"shortest cut begin marker", "a\r\n" + B.substr(0, 3), "a\r\n"},
      {"marker start that ends its line is a user line", "a\r\n" + B.substr(0, 24) + "\r\n",
       "a\r\n" + B.substr(0, 24) + "\r\n"},
      {"marker start before other lines is a user line", B.substr(0, 24) + "\r\na",
       B.substr(0, 24) + "\r\na\r\n"},
      {"a lone # last is a user line", "a\r\n#", "a\r\n#\r\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(Strip(row.text), row.want) << row.name;
}

// The begin marker after text on its line: the text is the user's line, the rest is ours.
TEST(HostsSection, BeginMarkerAfterTextOnItsLine) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // Strip
  } rows[] = {
      {"text and a blank", "127.0.0.1 localhost\r\n192.168.1.5 nas " + kOld,
       "127.0.0.1 localhost\r\n192.168.1.5 nas \r\n"},
      {"text, LF file", "192.168.1.5 nas " + refNormalize(kOld) + "b\n",
       "192.168.1.5 nas \r\nb\r\n"},
      {"lone CR ends the user's line", "192.168.1.5 nas\r" + kOld + "b\r\n",
       "192.168.1.5 nas\r\nb\r\n"},
      {"byte-order mark at the start", bom + kOld, bom + "\r\n"},
      {"byte-order mark, user lines after", bom + kOld + "10.0.0.1 x\r\n",
       bom + "\r\n10.0.0.1 x\r\n"},
      {"an end marker in front is ours", E + B + "\r\n0.0.0.0 a.com\r\n" + E + "\r\nb\r\n",
       "b\r\n"},
      {"marker twice on a line is a user line", "x " + B + " " + B + "\r\n",
       "x " + B + " " + B + "\r\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Strip(row.text), row.want) << row.name;
    EXPECT_FALSE(HasUnendedSection(row.text)) << row.name;
    // A pass puts the section in place once and then finds nothing to do; the old section's
    // lines are gone and no second section is added.
    std::string once = Apply(row.text, S);
    EXPECT_EQ(once, row.want + (row.want.empty() ? "" : "\r\n") + S) << row.name;
    // (A user line that holds the marker's text makes a second one: never held, never rewritten.)
    EXPECT_EQ(HasSection(once, S), row.want.find(B) == std::string::npos) << row.name;
    EXPECT_EQ(Apply(once, S), once) << row.name;
  }
  // An overriding line in front of the marker goes; the marker stays.
  std::string text = "1.2.3.4 blocked.com " + S;
  Lines overrides = Overrides(text, blockedHost);
  EXPECT_EQ(overrides, Lines{"1.2.3.4 blocked.com "});
  EXPECT_EQ(RemoveLines(text, overrides), S);
}

// A section whose end marker is missing or was edited: only what it wrote itself goes.
TEST(HostsSection, SectionWithoutItsEndMarker) {
  const std::vector<std::string> mapped = {"www.google.com"};
  const std::string ours =
      B + "\r\n216.239.38.120 www.google.com\r\n0.0.0.0 old.com\r\n:: old.com\r\n";
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // Strip with the mapped names
    bool unended;
  } rows[] = {
      {"edited end marker, printer after it",
       "a\r\n" + ours + E + "  (edited)\r\n192.168.1.7 printer\r\n", "a\r\n192.168.1.7 printer\r\n",
       true},
      {"end marker missing, user lines after", ours + "192.168.1.7 printer\n# note\n\nb\n",
       "192.168.1.7 printer\r\n# note\r\n\r\nb\r\n", true},
      {"end marker missing, nothing after", "a\r\n" + ours, "a\r\n", true},
      {"user line inside, marker edited",
       B + "\r\n0.0.0.0 old.com\r\n10.0.0.1 nas\r\n" + E + "x\r\n", "10.0.0.1 nas\r\n", true},
      // Not the exact shape the section writes: somebody's.
      {"lines not in our shape stay",
       B + "\r\n0.0.0.0  old.com\r\n0.0.0.0 a.com b.com\r\n"
           "216.239.38.120 www.bing.com\r\n 0.0.0.0 old.com\r\n",
       "0.0.0.0  old.com\r\n0.0.0.0 a.com b.com\r\n216.239.38.120 www.bing.com\r\n 0.0.0.0 "
       "old.com\r\n",
       true},
      {"the next section ends it", ours + "x\r\n" + kOld + "y\r\n", "x\r\ny\r\n", true},
      {"a whole section", "a\r\n" + ours + E + "\r\nb\r\n", "a\r\nb\r\n", false},
      {"an edited end marker outside any section is a user line", E + " x\r\n", E + " x\r\n",
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Strip(row.text, mapped), row.want) << row.name;
    EXPECT_EQ(HasUnendedSection(row.text), row.unended) << row.name;
    std::string once = Apply(row.text, S, mapped);
    EXPECT_EQ(once, row.want + (row.want.empty() ? "" : "\r\n") + S) << row.name;
    EXPECT_FALSE(HasUnendedSection(once)) << row.name;
  }
}

// Apply then Strip gives the user's text back byte for byte, whatever the text: every short text
// over markers, our lines, a user line and the line ends.
TEST(HostsSection, ApplyThenStripGivesTheUserTextBack) {
  const std::vector<std::string> mapped = {"www.google.com"};
  for (const std::string& text :
       compositions({B, E, E + "!", "0.0.0.0 a.com", "u", "\r", "\n", "\xEF\xBB\xBF"}, 5)) {
    const std::string user = Strip(text, mapped);
    const std::string applied = Apply(text, S, mapped);
    ASSERT_EQ(Strip(applied, mapped), user) << testing::PrintToString(text);
    ASSERT_EQ(Strip(user, mapped), user) << testing::PrintToString(text);
    ASSERT_EQ(Apply(applied, S, mapped), applied) << testing::PrintToString(text);
    ASSERT_EQ(HasSection(applied, S), user.find(B) == std::string::npos)
        << testing::PrintToString(text);
  }
}

TEST(HostsSection, OverridesOfOneLine) {
  using namespace std::string_view_literals;
  struct Row {
    std::string_view line;
    bool listed;
  } rows[] = {
      {"1.2.3.4 blocked.com", true},
      {"1.2.3.4 Sub.BLOCKED.com.", true},
      {"1.2.3.4\tok.com  blocked.com ", true},
      {"::1 blocked.com", true},
      {"127.0.0.2 blocked.com", true},
      {"not-an-address blocked.com", true},
      {"0.0.0.0 blocked.com", false},
      {":: blocked.com", false},
      {"127.0.0.1 blocked.com", false},
      {"# 1.2.3.4 blocked.com", false},
      {"  #1.2.3.4 blocked.com", false},
      {"1.2.3.4 ok.com # blocked.com", false},
      {"1.2.3.4 ok.com #blocked.com", false},
      {"1.2.3.4", false},
      {"blocked.com", false},
      {"1.2.3.4 notblocked.com blocked.com.evil.org", false},
      // A name ends where a resolver stops reading it: at a glued "#" (glibc) or a NUL.
      {"1.2.3.4 blocked.com#x", true},
      {"1.2.3.4 ok.com blocked.com#", true},
      {"1.2.3.4 blocked.com\0"sv, true},
      {"1.2.3.4 BLOCKED.com.\0x"sv, true},
      {"1.2.3.4 ok.com#blocked.com", false},
      {"1.2.3.4 ok.com\0blocked.com"sv, false},
      // Readers that take "#" as a comment only at the start of a field, or read past a NUL, see
      // the next field as a name.
      {"1.2.3.4 ok.com#x blocked.com", true},
      {"1.2.3.4 ok.com\0 blocked.com"sv, true},
      // Every ASCII blank separates fields. A lone CR is a blank to glibc and ends the line for
      // other readers: either reading that maps the name counts.
      {"1.2.3.4\vblocked.com\f", true},
      {"1.2.3.4\rblocked.com", true},
      {"1.2.3.4 ok.com\rblocked.com", true},
      {"0.0.0.0 ok.com\r1.2.3.4 blocked.com", true},
      {"0.0.0.0 ok.com\r127.0.0.1 blocked.com\r", false},
  };
  for (const Row& row : rows) {
    std::string text = "a\r\n" + std::string(row.line) + "\r\n\r\n" + S;
    Lines want;
    if (row.listed) want.emplace_back(row.line);
    EXPECT_EQ(Overrides(text, blockedHost), want) << testing::PrintToString(std::string(row.line));
  }
}

TEST(HostsSection, OverridesListsUntrimmedLinesOutsideSectionsInOrder) {
  std::string text = " 1.2.3.4 blocked.com \t\r\n" +          // listed, untrimmed
                     B + "\r\n1.2.3.4 blocked.com\r\n" + E +  // inside: never listed
                     "\n5.6.7.8 www.blocked.com\n" +          // listed
                     "  " + B + "\r\n9.9.9.9 blocked.com\r\n" + E +
                     " \r\n"  // indented markers still frame
                     "1.2.3.4 blocked.com\r\n"
                     "1.2.3.4 blocked.com";  // the same line twice, no final ending
  EXPECT_EQ(Overrides(text, blockedHost),
            (Lines{" 1.2.3.4 blocked.com \t", "5.6.7.8 www.blocked.com", "1.2.3.4 blocked.com",
                   "1.2.3.4 blocked.com"}));
  EXPECT_EQ(Overrides(text, nullptr), Lines{});
}

TEST(HostsSection, RemoveLines) {
  struct Row {
    const char* name;
    std::string text;
    Lines lines;
    std::string want;
  } rows[] = {
      {"empty list keeps bytes", "a\nb\r\n\r\n", {}, "a\nb\r\n\r\n"},
      {"final ending kept", "a\nb\nc\n", {"b"}, "a\r\nc\r\n"},
      {"no final ending kept", "a\nb\nc", {"b"}, "a\r\nc"},
      {"nothing matches", "a\nb", {"x"}, "a\r\nb"},
      {"earliest occurrences, as many as listed", "x\r\ny\r\nx\r\nx\r\n", {"x", "x"}, "y\r\nx\r\n"},
      {"everything removed", "x\r\n", {"x"}, ""},
      {"one empty line left", "\nx\n", {"x"}, ""},
      {"line inside the section goes first",
       B + "\r\n1.1.1.1 g.com\r\n" + E + "\r\n1.1.1.1 g.com\r\n",
       {"1.1.1.1 g.com"},
       B + "\r\n" + E + "\r\n1.1.1.1 g.com\r\n"},
      {"whole lines only", " x\r\nx \r\n", {"x"}, " x\r\nx \r\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RemoveLines(row.text, row.lines), row.want) << row.name;
  }
}

// What the enforcement pass does with the text it read, before deciding whether to write.
struct Outcome {
  std::string text;
  size_t removed;
  bool written;
};

Outcome reconcile(const std::string& read) {
  std::string text = read;
  Lines overrides = Overrides(text, blockedHost);
  if (!overrides.empty()) text = RemoveLines(text, overrides);
  if (!HasSection(text, S)) text = Apply(text, S);
  return {text, overrides.size(), text != read};
}

TEST(HostsSection, Reconcile) {
  std::string noFinal = S.substr(0, S.size() - 2);
  std::string withText = "# x " + B + "\r\n";
  struct Row {
    const char* name;
    std::string text;
    std::string want;
    size_t removed = 0;
  } rows[] = {
      {"empty", "", S},
      {"one line without ending", "127.0.0.1 localhost", "127.0.0.1 localhost\r\n\r\n" + S},
      {"already in place", "127.0.0.1 localhost\r\n\r\n" + S, "127.0.0.1 localhost\r\n\r\n" + S},
      {"already in place, LF", "127.0.0.1 localhost\n\n" + SL, "127.0.0.1 localhost\n\n" + SL},
      {"user lines after it", S + "10.0.0.1 nas\r\n", S + "10.0.0.1 nas\r\n"},
      {"no ending after end marker", "a\r\n\r\n" + noFinal, "a\r\n\r\n" + S},
      {"twice", "a\r\n\r\n" + S + S, "a\r\n\r\n" + S},
      {"old section with lines after it", "a\r\n" + kOld + "b\r\n", "a\r\nb\r\n\r\n" + S},
      {"blank and indented user lines", "  a \r\n\r\n\tb\r\n \r\n\r\n",
       "  a \r\n\r\n\tb\r\n\r\n" + S},
      {"indented markers", "a\r\n\r\n  " + B + " \r\n0.0.0.0 x.com\r\n\t" + E + "\r\n",
       "a\r\n\r\n" + S},
      {"marker in other case", lower(B) + "\r\n", lower(B) + "\r\n\r\n" + S},
      {"marker after text", withText + "\r\n" + S, "# x \r\n\r\n" + S},
      {"override before", "1.2.3.4 www.blocked.com\r\na\r\n\r\n" + S, "a\r\n\r\n" + S, 1},
      {"override after", S + "1.2.3.4 Blocked.COM.\r\n", S, 1},
      {"identical overrides", "::1 blocked.com\r\na\r\n::1 blocked.com\r\n\r\n" + S,
       "a\r\n\r\n" + S, 2},
      {"override in LF text", "1.2.3.4 blocked.com\nu\n\n" + SL, "u\r\n\r\n" + S, 1},
  };
  for (const Row& row : rows) {
    Outcome first = reconcile(row.text);
    EXPECT_EQ(first.text, row.want) << row.name;
    EXPECT_EQ(first.removed, row.removed) << row.name;
    EXPECT_EQ(first.written, row.want != row.text) << row.name;
    // The next pass finds nothing to do.
    Outcome second = reconcile(first.text);
    EXPECT_FALSE(second.written) << row.name;
    EXPECT_EQ(second.removed, 0u) << row.name;
  }
}

}  // namespace
}  // namespace keldrin::hosts
