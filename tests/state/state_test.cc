/*
 * Turns State records into JSON text and back, in memory and through real files, and compares the
 * results with records and texts written out by hand. fullRecord and kFullRecordText are a
 * matching pair: a change to one needs the same change in the other, because the save and backup
 * tests compare file contents with that text byte for byte. The clock tests work on a State alone.
 * The file tests share a fixture with a folder and go from Save, through the file and its backup,
 * to Load or LoadWithBackup; some count the entries in that folder, so a stray file there makes
 * them fail.
 */
#include "state/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "base/path.h"
#include "tests/base/test_dir.h"

namespace keldrin::state {
namespace {

namespace fs = std::filesystem;

// Moves the sites into a shared vector that is const, so a record's list is replaced by pointing
// to another one, not edited in place. list({}) gives a real pointer to an empty vector, which the
// equality and round-trip tests need.
SiteListPtr list(std::vector<std::string> sites) {
  return std::make_shared<const std::vector<std::string>>(std::move(sites));
}

// Every field set, with texts that need escaping, a non-ASCII text, keys whose byte order differs
// from a case-insensitive order, and all three kinds of saved value.
State fullRecord() {
  State s;
  s.Version = 1;
  s.InstalledAt = 1700000000000;
  s.LastSeen = 1700000123456;
  s.ProtectionOn = true;
  s.PasswordHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  s.PasswordSalt = "009e604a6e419cd6a010ed980eea3d8a";
  s.WaitUntil = 1700086400000;
  s.AppsAllowed = true;
  s.CustomSites = list({"example.com", "reddit.com"});
  s.RemoteSites = list({"a.example", "b.example"});
  s.RemoteFetchedAt = 1700000100000;
  // The two hosts stand here in the opposite order to the expected text, which has duckduckgo.com
  // first, so a match shows that the text follows the order of the keys.
  s.SafeIPs = {{"www.google.com", "216.239.38.120"}, {"duckduckgo.com", "52.142.124.215"}};
  // The expected order goes by bytes: S (0x53), Z (0x5A), a (0x61). Zeta\v therefore comes before
  // a\x<y>, where an order that ignores case would put the latter first of all. The number 0 under
  // Zeta\v is left out of the text, and kOther is written as 99.
  s.SavedPolicies = {
      {"SOFTWARE\\Policies\\Google\\Chrome\\IncognitoModeAvailability",
       {true, os::ValueKind::kNumber, "", 4294967295}},
      {"SOFTWARE\\Policies\\Google\\Chrome\\DnsOverHttpsMode",
       {true, os::ValueKind::kString, "<off> & \"x\" grüße 日本", 0}},
      {"SOFTWARE\\Policies\\Mozilla\\Firefox\\X", {false, os::ValueKind::kString, "", 0}},
      {"a\\x<y>", {true, os::ValueKind::kOther, "", 0}},
      {"Zeta\\v", {true, os::ValueKind::kNumber, "", 0}},
  };
  s.ListsHash = "0123456789abcdef";
  // The values on the lived clock belong together: 90000000 ms is 25 hours, WaitEndLived lies
  // 86400000 ms (one day) past it, TrustedLived 10 seconds before it and PasswordRetryLived 2
  // seconds after it.
  s.LivedMs = 90000000;
  s.BootMs = 7200000;
  s.WaitEndLived = 176400000;
  s.TrustedAt = 1700000120000;
  s.TrustedLived = 89990000;
  s.PasswordRetryLived = 90002000;
  return s;
}

constexpr std::string_view kFullRecordText = R"json({
  "version": 1,
  "installedAt": 1700000000000,
  "lastSeen": 1700000123456,
  "protectionOn": true,
  "passwordHash": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "passwordSalt": "009e604a6e419cd6a010ed980eea3d8a",
  "waitUntil": 1700086400000,
  "appsAllowed": true,
  "customSites": [
    "example.com",
    "reddit.com"
  ],
  "remoteSites": [
    "a.example",
    "b.example"
  ],
  "remoteFetchedAt": 1700000100000,
  "safeIps": {
    "duckduckgo.com": "52.142.124.215",
    "www.google.com": "216.239.38.120"
  },
  "savedPolicies": {
    "SOFTWARE\\Policies\\Google\\Chrome\\DnsOverHttpsMode": {
      "existed": true,
      "kind": 0,
      "str": "\u003coff\u003e \u0026 \"x\" grüße 日本"
    },
    "SOFTWARE\\Policies\\Google\\Chrome\\IncognitoModeAvailability": {
      "existed": true,
      "kind": 1,
      "num": 4294967295
    },
    "SOFTWARE\\Policies\\Mozilla\\Firefox\\X": {
      "existed": false,
      "kind": 0
    },
    "Zeta\\v": {
      "existed": true,
      "kind": 1
    },
    "a\\x\u003cy\u003e": {
      "existed": true,
      "kind": 99
    }
  },
  "listsHash": "0123456789abcdef",
  "livedMs": 90000000,
  "bootMs": 7200000,
  "waitEndLived": 176400000,
  "trustedAt": 1700000120000,
  "trustedLived": 89990000,
  "passwordRetryLived": 90002000
})json";

// New puts its one argument into both installedAt and lastSeen and starts with protection on.
// Members that are still zero or empty do not appear, and the comparison covers the indentation
// too.
TEST(StateTest, EncodeNewRecordHasFourMembers) {
  EXPECT_EQ(Encode(New(1700000000000)).value(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"installedAt\": 1700000000000,\n"
            "  \"lastSeen\": 1700000000000,\n"
            "  \"protectionOn\": true\n"
            "}");
}

TEST(StateTest, EncodeFullRecord) { EXPECT_EQ(Encode(fullRecord()).value(), kFullRecordText); }

TEST(StateTest, EncodeReplacesInvalidUtf8) {
  State s = New(1);
  // The byte 0xFF cannot occur in UTF-8. Encode still succeeds and writes U+FFFD in its place,
  // which is the three bytes EF BF BD.
  s.ListsHash = "a\xff";
  EXPECT_NE(Encode(s).value().find("\"listsHash\": \"a\xEF\xBF\xBD\""), std::string::npos)
      << Encode(s).value();
}

TEST(StateTest, EqualityComparesListsByContent) {
  State a = New(5);
  State b = New(5);
  // An empty list that was set must equal the list of a new record, because the file does not tell
  // the two apart.
  b.CustomSites = list({});
  EXPECT_TRUE(a == b);
  b.CustomSites = list({"example.com"});
  EXPECT_FALSE(a == b);
  // A second allocation with the same content: comparing the pointers instead of the vectors would
  // fail here.
  a.CustomSites = list({"example.com"});
  EXPECT_TRUE(a == b);
}

// The lived clock counts what the since-boot clock shows to have passed, and never more.
TEST(StateTest, LiveCountsTheClockSinceBoot) {
  // With an earlier reading, the difference is added: 500 + (12000 - 9000) = 3500. A reading below
  // the stored one means that the machine started again, so the whole reading is added: 500 + 2000
  // = 2500. Near the end of the range the sum stops at the int64 maximum instead of overflowing.
  struct Row {
    const char* name;
    int64_t lived, boot, reading;
    int64_t wantLived, wantBoot;
  } rows[] = {
      {"no reading yet: nothing to count", 500, 0, 9000, 500, 9000},
      {"the same boot", 500, 9000, 12000, 3500, 12000},
      {"the same reading", 500, 9000, 9000, 500, 9000},
      {"started again: what it is on since", 500, 9000, 2000, 2500, 2000},
      {"no reading", 500, 9000, 0, 500, 9000},
      {"at the end of the range", std::numeric_limits<int64_t>::max() - 1, 1, 10,
       std::numeric_limits<int64_t>::max(), 10},
  };
  for (const Row& row : rows) {
    State s = New(1);
    s.LivedMs = row.lived;
    s.BootMs = row.boot;
    // Live returns the new lived time and also stores it, along with the reading that the next
    // call measures from. A reading of 0 leaves the stored one at 9000, so a later good reading
    // can still count from there.
    EXPECT_EQ(s.Live(row.reading), row.wantLived) << row.name;
    EXPECT_EQ(s.LivedMs, row.wantLived) << row.name;
    EXPECT_EQ(s.BootMs, row.wantBoot) << row.name;
  }
}

// Now gives the later of its argument and LastSeen and stores it: 500 after 1000 stays 1000, while
// 1001 moves the record on. The negative time shows that a record starting at 0 does not go below
// it.
TEST(StateTest, NowNeverGoesBack) {
  struct Row {
    int64_t lastSeen, t, want;
  } rows[] = {
      {1000, 500, 1000},
      {1000, 1000, 1000},
      {1000, 1001, 1001},
      {0, -5, 0},
  };
  for (const Row& row : rows) {
    State s = New(row.lastSeen);
    EXPECT_EQ(s.Now(row.t), row.want) << row.lastSeen << " " << row.t;
    EXPECT_EQ(s.LastSeen, row.want) << row.lastSeen << " " << row.t;
  }
}

class StateFileTest : public testing::Test {
 protected:
  // Binary mode keeps line breaks from being translated on Windows, so the bytes and the size are
  // those of the text. The stream closes on return, so a Load that follows sees the whole content.
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::string read(const fs::path& path) { return ReadFileBytes(path); }

  TestDir temp_{"keldrin-state-test"};
  // Bound to the path inside temp_, so temp_ has to stay declared before it: members are
  // initialized in the order of their declaration.
  const fs::path& dir_ = temp_.path();
};

// Load answers on two levels: the outer result says whether reading worked, the inner optional
// whether there was a record. A missing file is a success with no record, which callers can tell
// from a damaged one.
TEST_F(StateFileTest, LoadMissingFileIsNoRecordAndNoError) {
  auto loaded = Load(dir_ / "state.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
}

// Something does exist at this path, so it must not pass for a missing file.
TEST_F(StateFileTest, LoadFolderIsError) { EXPECT_FALSE(Load(dir_).has_value()); }

TEST_F(StateFileTest, LoadDecoding) {
  auto withPolicy = [](SavedValue v) {
    State s;
    s.SavedPolicies["k"] = v;
    return s;
  };
  // The record expected when unknown members are skipped. InstalledAt stays 0 because the text
  // does not have it.
  State extra;
  extra.Version = 1;
  extra.LastSeen = 5;
  extra.ProtectionOn = true;
  State negative;
  negative.WaitUntil = -5;
  negative.Version = 9223372036854775807;
  // A null inside a list or map still takes its place: the list keeps two entries, the second
  // empty, and the host h keeps an empty address.
  State nullElements;
  nullElements.CustomSites = list({"a.com", ""});
  nullElements.SafeIPs["h"] = "";

  // Wrong types are errors, with no conversion: "1" is no version and 1 is no bool. The limits are
  // tried on both sides: num accepts 4294967295 and refuses 4294967296, and a time refuses
  // 9223372036854775808, one past the int64 maximum. The fraction 2.5 does no harm inside an
  // unknown member, but 1.5 as lastSeen fails the load.
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<State> want;  // nullopt: a decoding error
  } rows[] = {
      {"empty file", "", std::nullopt},
      {"truncated", R"({"version": 1,)", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"array", "[]", std::nullopt},
      {"null document", "null", std::nullopt},
      {"empty object loads with protection off", "{}", State{}},
      {"extra members are ignored",
       R"({"version": 1, "future": {"x": [1, 2.5]}, "protectionOn": true, "lastSeen": 5})", extra},
      {"null members stay zero",
       R"({"version": null, "protectionOn": null, "passwordHash": null, "customSites": null,
           "safeIps": null, "savedPolicies": {"k": null}})",
       withPolicy({})},
      {"null elements become zero values",
       R"({"customSites": ["a.com", null], "safeIps": {"h": null}})", nullElements},
      {"integer limits", R"({"waitUntil": -5, "version": 9223372036854775807})", negative},
      {"largest num",
       R"({"savedPolicies": {"k": {"existed": true, "kind": 1, "num": 4294967295}}})",
       withPolicy({true, os::ValueKind::kNumber, "", 4294967295})},
      {"version as text", R"({"version": "1"})", std::nullopt},
      {"fractional time", R"({"lastSeen": 1.5})", std::nullopt},
      {"time beyond int64", R"({"lastSeen": 9223372036854775808})", std::nullopt},
      {"protectionOn as number", R"({"protectionOn": 1})", std::nullopt},
      {"hash as number", R"({"passwordHash": 5})", std::nullopt},
      {"sites as text", R"({"customSites": "a.com"})", std::nullopt},
      {"site as number", R"({"remoteSites": [1]})", std::nullopt},
      {"safeIps as list", R"({"safeIps": []})", std::nullopt},
      {"address as number", R"({"safeIps": {"h": 1}})", std::nullopt},
      {"saved value as number", R"({"savedPolicies": {"k": 3}})", std::nullopt},
      {"kind as text", R"({"savedPolicies": {"k": {"kind": "x"}}})", std::nullopt},
      {"negative num", R"({"savedPolicies": {"k": {"num": -1}}})", std::nullopt},
      {"num beyond uint32", R"({"savedPolicies": {"k": {"num": 4294967296}}})", std::nullopt},
  };
  fs::path path = dir_ / "state.json";
  for (const Row& row : rows) {
    write(path, row.text);
    auto loaded = Load(path);
    if (!row.want) {
      EXPECT_FALSE(loaded.has_value()) << row.name;
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << row.name << ": " << loaded.error().message();
    ASSERT_TRUE(loaded->has_value()) << row.name;
    // The texts are compared first because they show which member differs when the test fails; the
    // comparison of the records after it gives a bare yes or no.
    EXPECT_EQ(Encode(**loaded).value(), Encode(*row.want).value()) << row.name;
    EXPECT_TRUE(**loaded == *row.want) << row.name;
  }
}

TEST_F(StateFileTest, SaveAndLoadRoundTrip) {
  State empty = New(42);
  empty.CustomSites = list({});  // left out of the file, loaded as an empty list
  for (const State& s : {fullRecord(), New(7), empty}) {
    fs::path path = dir_ / "state.json";
    // Save returns an Error that is true when something went wrong, so ASSERT_FALSE means that the
    // save worked.
    ASSERT_FALSE(Save(path, s)) << Encode(s).value();
    auto loaded = Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == s) << Encode(s).value();
    EXPECT_EQ(Encode(**loaded).value(), Encode(s).value());
  }
}

TEST_F(StateFileTest, SaveCreatesFolderAndReplacesFileCompletely) {
  // Neither new nor nested exists yet, so Save has to make both levels.
  fs::path path = dir_ / "new" / "nested" / "state.json";
  ASSERT_FALSE(Save(path, fullRecord()));
  EXPECT_EQ(read(path), kFullRecordText);
  ASSERT_FALSE(Save(path, New(1)));  // a shorter text leaves nothing of the longer one behind
  EXPECT_EQ(read(path), Encode(New(1)).value());
  // Nothing but the file and its backup: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(StateFileTest, FailedSaveKeepsOldFile) {
  fs::path path = dir_ / "state.json";
  ASSERT_FALSE(Save(path, New(1)));

  // What an older version used as its temporary file, taken by a folder: no matter.
  fs::create_directory(dir_ / "state.json.tmp");
  // The folder named state.json.tmp must not get in the way of this save.
  EXPECT_FALSE(Save(path, fullRecord()));
  EXPECT_EQ(read(path), kFullRecordText);
  // Puts the short record back, so that the last check can tell it from the full record of the
  // save that fails.
  ASSERT_FALSE(Save(path, New(1)));

  // The folder cannot be made because a file stands in its place.
  EXPECT_TRUE(Save(path / "state.json", fullRecord()));
  EXPECT_EQ(read(path), Encode(New(1)).value());
}

TEST_F(StateFileTest, FailedRenameLeavesNothingBehind) {
  fs::path path = dir_ / "state.json";
  // A folder with something in it takes the file's place, so the new text can be written but not
  // moved to its final name. The single entry counted at the end is that folder: neither a
  // temporary file nor a backup is left.
  fs::create_directory(path);
  fs::create_directory(path / "occupied");  // so that no system can replace it by a rename
  EXPECT_TRUE(Save(path, fullRecord()));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The backup is the record of the last save that reached the file: a failed save leaves it, and
// one that fails only for the backup still counts as saved.
TEST_F(StateFileTest, SaveKeepsTheLastGoodRecordAsABackup) {
  fs::path path = dir_ / "state.json";
  EXPECT_EQ(BackupPath(path), dir_ / "state.json.bak");
  // Starts out set, so the check after the save shows that Save clears it when the backup was
  // written.
  Error backupError("not set");
  ASSERT_FALSE(Save(path, fullRecord(), &backupError));
  EXPECT_FALSE(backupError);
  EXPECT_EQ(read(BackupPath(path)), kFullRecordText);

  fs::remove(path);
  fs::create_directories(path / "occupied");  // no rename can replace it
  // The main file cannot be replaced now. The backup must still hold the full record, not the
  // New(1) that did not reach the file.
  EXPECT_TRUE(Save(path, New(1), &backupError));
  EXPECT_EQ(read(BackupPath(path)), kFullRecordText);

  // Now the other way round: the file's place is free and the backup's is blocked. Save reports
  // success, and the trouble with the backup comes out through backupError alone.
  fs::remove_all(path);
  fs::remove(BackupPath(path));
  fs::create_directories(BackupPath(path) / "occupied");
  EXPECT_FALSE(Save(path, New(1), &backupError));
  EXPECT_TRUE(backupError);
  EXPECT_EQ(read(path), Encode(New(1)).value());
}

TEST_F(StateFileTest, LoadWithBackupTurnsToTheBackupOnlyWhenTheFileGivesNoRecord) {
  const std::string good = Encode(fullRecord()).value();
  const std::string other = Encode(New(5)).value();
  // A missing file sets no error, whereas an empty or damaged one does, even when the backup then
  // supplies the record. The 40 bytes of the shortened text end inside the number of installedAt.
  // A garbage backup next to a good file gives no backupError, since it is not read.
  struct Row {
    const char* name;
    std::optional<std::string> file, backup;  // nullopt: missing
    std::optional<std::string> want;          // the record's text; nullopt: none
    bool fromBackup, fileError, backupError;
  } rows[] = {
      {"file read, backup not even looked at", good, "garbage", good, false, false, false},
      {"file missing", std::nullopt, good, good, true, false, false},
      {"file emptied", "", good, good, true, true, false},
      {"file cut short", good.substr(0, 40), other, other, true, true, false},
      {"file unreadable, no backup", "{", std::nullopt, std::nullopt, false, true, false},
      {"neither readable", "{", "[]", std::nullopt, false, true, true},
      {"file missing, backup unreadable", std::nullopt, "", std::nullopt, false, false, true},
      {"nothing there: a first start", std::nullopt, std::nullopt, std::nullopt, false, false,
       false},
  };
  fs::path path = dir_ / "state.json";
  for (const Row& row : rows) {
    // Clears what the row before left; removing a file that is not there is no error. Without
    // this, a row with a missing file would find an old one.
    fs::remove(path);
    fs::remove(BackupPath(path));
    if (row.file) write(path, *row.file);
    if (row.backup) write(BackupPath(path), *row.backup);
    Found found = LoadWithBackup(path);
    ASSERT_EQ(found.record.has_value(), row.want.has_value()) << row.name;
    if (row.want) {
      EXPECT_EQ(Encode(*found.record).value(), *row.want) << row.name;
    }
    EXPECT_EQ(found.fromBackup, row.fromBackup) << row.name;
    EXPECT_EQ(bool(found.fileError), row.fileError) << row.name;
    EXPECT_EQ(bool(found.backupError), row.backupError) << row.name;
    // Only looked at.
    EXPECT_EQ(fs::exists(path), row.file.has_value()) << row.name;
  }
}

TEST_F(StateFileTest, SetAsideKeepsTheFileUnderANameWithTheTime) {
  constexpr int64_t kAt = 1797398305123;  // 2026-12-16 05:18:25.123 UTC
  fs::path path = dir_ / "state.json";
  write(path, "first");
  Result<fs::path> aside = SetAside(path, kAt);
  ASSERT_TRUE(aside.has_value()) << aside.error().message();
  // The name carries the time in UTC to the second, so the 123 milliseconds of kAt are dropped.
  EXPECT_EQ(*aside, dir_ / "state.json.unreadable-20261216T051825Z");
  EXPECT_EQ(read(*aside), "first");
  EXPECT_FALSE(fs::exists(path));

  // The same second again, and a folder this time: a name of its own, the first one kept.
  fs::create_directories(path / "inside");
  // The same kAt would give the same name, so -2 is added instead of overwriting the first file.
  // The path is a folder with content this time, and it is moved as a whole.
  aside = SetAside(path, kAt);
  ASSERT_TRUE(aside.has_value()) << aside.error().message();
  EXPECT_EQ(*aside, dir_ / "state.json.unreadable-20261216T051825Z-2");
  EXPECT_TRUE(fs::is_directory(*aside / "inside"));
  EXPECT_EQ(read(dir_ / "state.json.unreadable-20261216T051825Z"), "first");

  EXPECT_FALSE(SetAside(path, kAt).has_value()) << "nothing there to set aside";
}

// A file far beyond any real record (written by mistake, or to slow the service down) is refused
// before it is read; one of exactly the limit is still read.
TEST_F(StateFileTest, LoadRefusesAFileLargerThanTheLimit) {
  fs::path path = dir_ / "state.json";
  std::string atLimit = R"({"version": 1})";
  // Blanks after the closing brace are still valid JSON, so the text loads at exactly the limit
  // and nothing but its size is being tested.
  atLimit.resize(kMaxFileBytes, ' ');
  write(path, atLimit);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Version, 1);

  // One byte more, and a gigabyte (sparse on the disk, but it would cost that much memory read).
  for (uintmax_t size : {kMaxFileBytes + 1, uintmax_t{1} << 30}) {
    // Growing the file fills it with zero bytes, which are not valid JSON either. That is why the
    // message is compared: a parsing error would also refuse the file, but only after reading it.
    fs::resize_file(path, size);
    auto refused = Load(path);
    ASSERT_FALSE(refused.has_value()) << size;
    EXPECT_EQ(refused.error().message(), "state file " + PathText(path) +
                                             " is too large: " + std::to_string(size) +
                                             " bytes, more than the 16 MiB it may be");
  }
}

}  // namespace
}  // namespace keldrin::state
