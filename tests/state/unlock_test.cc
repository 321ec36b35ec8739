/*
 * Tries out the rules by which a password or a finished wait lets someone turn protection off,
 * loosen it or remove the password. SecretOf takes the salt and hash from a State, Prove combines
 * them with the password given, and the decision functions receive that proof with the State they
 * judge or change. The wait and the delay after wrong passwords run on LivedMs, which the tests
 * move by hand; WaitUntil and PasswordRetryAt are wall-clock estimates beside them. Decision
 * tables build their records with recordFor, so a row differs from its neighbours just in the
 * fields it names.
 */
#include "state/unlock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "base/hex.h"

namespace keldrin::unlock {
namespace {

using state::State;

// The wall-clock start of the tests, in milliseconds since 1970. The two limits below drive sums
// and differences to where int64 would overflow.
constexpr int64_t kT0 = 1700000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A password set ahead of time, so that the tests pay for hashing only where they verify.
// Salt: the bytes 00..0f; hash: PBKDF2-HMAC-SHA256 of kPassword over those raw bytes with 120000
// iterations, computed independently.
constexpr std::string_view kPassword = "correct horse";
// These are 32 hex digits for 16 bytes. The hash is made over the bytes, so changing the salt or
// the password here needs a newly computed kHash.
constexpr std::string_view kSalt = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kHash =
    "2d0c770399689ba6bacbe7a11014f5a2f5d5925fcabee9324c8b49e639f2c46c";

// Fills in the stored salt and hash directly, without SetPassword, so building a record costs no
// key derivation.
State withPassword(bool protectionOn = true) {
  State s = state::New(kT0);
  s.ProtectionOn = protectionOn;
  s.PasswordSalt = kSalt;
  s.PasswordHash = kHash;
  return s;
}

// An empty text passes as well, so a caller has to check the length separately, as the test of
// SetPassword does.
bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(UnlockTest, Pbkdf2KnownVectors) {
  // One round, two rounds and many: the first row checks the basic block, the second that the
  // rounds are chained, and the third that the count is kept over a long run.
  struct Row {
    uint32_t iterations;
    std::string_view want;
  } rows[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  const std::string_view salt = "salt";
  for (const Row& row : rows) {
    // The span has a length of 4, so the terminating zero of the literal is not part of the salt.
    auto got = pbkdf2("password", std::span(reinterpret_cast<const uint8_t*>(salt.data()), 4),
                      row.iterations);
    ASSERT_TRUE(got.has_value()) << row.iterations;
    EXPECT_EQ(HexEncode(*got), row.want) << row.iterations;
  }
}

TEST(UnlockTest, Verify) {
  std::string upper(kHash);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // It has the full 64 characters, so the row fails on the digits and not on the length. Like
  // upper, it must outlive the rows, which hold mere views of it.
  const std::string notHex(64, 'z');
  // A stored hash may use either case of hex digits, but the password has to match exactly, down
  // to a trailing blank. Without a complete salt and hash nothing verifies. Cutting the hash to 62
  // digits leaves 31 bytes, which must not match as a prefix.
  struct Row {
    const char* name;
    std::string_view salt, hash, password;
    bool want;
  } rows[] = {
      {"right password", kSalt, kHash, kPassword, true},
      {"upper-case digits", kSalt, upper, kPassword, true},
      {"empty password", kSalt, kHash, "", false},
      {"other case", kSalt, kHash, "Correct horse", false},
      {"trailing blank", kSalt, kHash, "correct horse ", false},
      {"no password set", "", "", kPassword, false},
      {"salt only", kSalt, "", kPassword, false},
      {"hash not hex", kSalt, notHex, kPassword, false},
      {"hash one byte short", kSalt, kHash.substr(0, 62), kPassword, false},
      // The same password hashed over the salt's hex text instead of its bytes.
      {"salt taken as text", kSalt,
       "d0b4cc2ef1db8b59689d385fffad272d3920da46f4ea09dd394d322c0c4f54b3", kPassword, false},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.PasswordSalt = row.salt;
    s.PasswordHash = row.hash;
    EXPECT_EQ(Verify(SecretOf(s), row.password), row.want) << row.name;
  }
}

TEST(UnlockTest, SetPasswordCountsCodePoints) {
  // The limit is six code points, not bytes: six times ä is 12 bytes and passes, while five emoji
  // are 20 bytes and still too short. Counting bytes would accept the last two rows.
  struct Row {
    const char* name;
    std::string_view password;
    std::string_view wantError;
  } rows[] = {
      {"six ASCII", "abcdef", ""},
      {"six two-byte characters", "ääääää", ""},
      {"five ASCII", "abcde", kPasswordTooShort},
      {"empty", "", kPasswordTooShort},
      {"five four-byte characters", "😀😀😀😀😀", kPasswordTooShort},
      {"five mixed characters, nine bytes", "ääääa", kPasswordTooShort},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.WaitUntil = kT0 + 10;
    const State before = s;
    // The record has no password yet, so the proof does not matter, whatever text it was made
    // from.
    Error err =
        SetPassword(s, Prove(SecretOf(s), "ignored without a password"), NewSecret(row.password));
    EXPECT_EQ(err.message(), row.wantError) << row.name;
    if (err) {
      // A refused password must leave the whole record as it was, not a new salt beside an old
      // hash.
      EXPECT_TRUE(s == before) << row.name;
      continue;
    }
    // Salt and hash are stored as hex, two digits for a byte.
    EXPECT_EQ(s.PasswordSalt.size(), 2 * kSaltLength) << row.name;
    EXPECT_EQ(s.PasswordHash.size(), 2 * kHashLength) << row.name;
    EXPECT_TRUE(isLowerHex(s.PasswordSalt) && isLowerHex(s.PasswordHash)) << row.name;
    EXPECT_EQ(s.WaitUntil, kT0 + 10) << row.name;
    EXPECT_TRUE(Verify(SecretOf(s), row.password)) << row.name;
  }
}

TEST(UnlockTest, SetPasswordDrawsFreshSalt) {
  State a = state::New(kT0);
  State b = state::New(kT0);
  ASSERT_FALSE(SetPassword(a, Prove(SecretOf(a), ""), NewSecret("same password")));
  ASSERT_FALSE(SetPassword(b, Prove(SecretOf(b), ""), NewSecret("same password")));
  // The same password gets a different salt in each record and so a different hash, yet both
  // records verify, because each check uses the record's own salt.
  EXPECT_NE(a.PasswordSalt, b.PasswordSalt);
  EXPECT_NE(a.PasswordHash, b.PasswordHash);
  EXPECT_TRUE(Verify(SecretOf(a), "same password"));
  EXPECT_TRUE(Verify(SecretOf(b), "same password"));
}

TEST(UnlockTest, ChangePasswordNeedsOldOne) {
  State s = withPassword();
  s.WaitUntil = kT0 + 10;
  const State before = s;
  // The empty password is refused like a wrong one here; TurnOff tells the two apart.
  for (std::string_view old : {std::string_view("wrong horse"), std::string_view("")}) {
    EXPECT_EQ(SetPassword(s, Prove(SecretOf(s), old), NewSecret("new password")).message(),
              kWrongPassword)
        << old;
    EXPECT_TRUE(s == before) << old;
  }
  ASSERT_FALSE(SetPassword(s, Prove(SecretOf(s), kPassword), NewSecret("new password")));
  EXPECT_EQ(s.WaitUntil, kT0 + 10);  // a running wait is not touched
  EXPECT_TRUE(Verify(SecretOf(s), "new password"));
  EXPECT_FALSE(Verify(SecretOf(s), kPassword));
}

// The record's lived clock in these tests: it has lived five days, of which the wall clock
// (kT0) knows nothing.
constexpr int64_t kLived = 5 * kWaitMs;

// The states of the wait a row can ask for. kOverOnTheWallOnly: the wall-clock end lies behind
// the clock (someone set it forward), but the lived clock still has an hour to go.
enum class Wait { kNone, kRunning, kDone, kOverOnTheWallOnly };

// Rows of the decisions that a password or a finished wait unlocks. The record has `kPassword`
// when `password` is set.
struct Case {
  // Doubles as the row's name in failure messages.
  const char* name;
  bool protectionOn;
  bool password;
  // The password handed to Prove, which may be empty or wrong.
  std::string_view given;
  Wait wait;
};

State recordFor(const Case& c) {
  State s = c.password ? withPassword(c.protectionOn) : state::New(kT0);
  // state::New turns protection on, so a row without a password needs it set here as well.
  s.ProtectionOn = c.protectionOn;
  s.LivedMs = kLived;
  switch (c.wait) {
    case Wait::kNone:
      break;
    case Wait::kRunning:
      s.WaitUntil = kT0 + 3'600'000;
      s.WaitEndLived = kLived + 3'600'000;
      break;
    case Wait::kDone:
      // The end equals LivedMs exactly, the earliest moment at which the wait counts as finished.
      s.WaitUntil = kT0;
      s.WaitEndLived = kLived;
      break;
    case Wait::kOverOnTheWallOnly:
      // The wall-clock end lies two days back while an hour of lived time is left. Code that
      // judged by WaitUntil would unlock these rows.
      s.WaitUntil = kT0 - 2 * kWaitMs;
      s.WaitEndLived = kLived + 3'600'000;
      break;
  }
  return s;
}

TEST(UnlockTest, TurnOff) {
  // When protection is already off, TurnOff succeeds and leaves the wait alone; when it does turn
  // protection off, it ends the wait. A finished wait outweighs a wrong password. An empty
  // password gets kNeedPassword instead of kWrongPassword, and a refusal keeps a running wait.
  struct Row {
    Case c;
    std::string_view wantError;
    bool wantOn;
    bool wantWait;
  } rows[] = {
      {{"already off keeps the wait", false, true, "", Wait::kRunning}, "", false, true},
      {{"no password", true, false, "", Wait::kRunning}, "", false, false},
      {{"empty password", true, true, "", Wait::kNone}, kNeedPassword, true, false},
      {{"empty password, wait running", true, true, "", Wait::kRunning}, kNeedPassword, true, true},
      {{"wrong password", true, true, "wrong horse", Wait::kNone}, kWrongPassword, true, false},
      {{"wrong password, wait running", true, true, "wrong horse", Wait::kRunning},
       kWrongPassword,
       true,
       true},
      {{"right password ends the wait", true, true, kPassword, Wait::kRunning}, "", false, false},
      {{"finished wait, empty password", true, true, "", Wait::kDone}, "", false, false},
      {{"finished wait, wrong password", true, true, "wrong horse", Wait::kDone}, "", false, false},
      {{"over on the wall clock only", true, true, "", Wait::kOverOnTheWallOnly},
       kNeedPassword,
       true,
       true},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    EXPECT_EQ(TurnOff(s, Prove(SecretOf(s), row.c.given)).message(), row.wantError) << row.c.name;
    EXPECT_EQ(s.ProtectionOn, row.wantOn) << row.c.name;
    // WaitUntil and WaitEndLived must be cleared or kept together, since a wait with one end
    // missing would be read differently by the two clocks.
    EXPECT_EQ(s.WaitUntil != 0, row.wantWait) << row.c.name;
    EXPECT_EQ(s.WaitEndLived != 0, row.wantWait) << row.c.name;
    // Turning protection off does not remove the password, so it applies again once protection is
    // back on.
    EXPECT_EQ(HasPassword(s), row.c.password) << row.c.name;
  }
}

TEST(UnlockTest, RemovePassword) {
  // An empty password counts as wrong here, without the separate message that TurnOff has. With no
  // password to remove the call succeeds and a running wait stays, but a removal that does take
  // place ends the wait.
  struct Row {
    Case c;
    std::string_view wantError;
    bool wantWait;
  } rows[] = {
      {{"no password changes nothing", true, false, "", Wait::kRunning}, "", true},
      {{"empty password", true, true, "", Wait::kNone}, kWrongPassword, false},
      {{"wrong password, wait running", true, true, "wrong horse", Wait::kRunning},
       kWrongPassword,
       true},
      {{"right password ends the wait", true, true, kPassword, Wait::kRunning}, "", false},
      {{"finished wait, empty password", true, true, "", Wait::kDone}, "", false},
      {{"over on the wall clock only", true, true, "", Wait::kOverOnTheWallOnly},
       kWrongPassword,
       true},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    Error err = RemovePassword(s, Prove(SecretOf(s), row.c.given));
    EXPECT_EQ(err.message(), row.wantError) << row.c.name;
    // The password remains exactly when there was one and the removal was refused.
    EXPECT_EQ(HasPassword(s), row.c.password && err) << row.c.name;
    EXPECT_EQ(s.WaitUntil != 0, row.wantWait) << row.c.name;
    EXPECT_TRUE(s.ProtectionOn) << row.c.name;
  }
}

TEST(UnlockTest, CanLoosenAndUninstall) {
  // CanLoosen takes a proof, so the right password opens it. Guarded looks at the record alone:
  // with the right password, uninstalling still stays blocked until protection is off, the
  // password is gone or the wait has finished.
  struct Row {
    Case c;
    bool loosen;
    bool uninstall;
  } rows[] = {
      {{"protection off", false, true, "", Wait::kNone}, true, true},
      {{"no password", true, false, "", Wait::kNone}, true, true},
      {{"right password", true, true, kPassword, Wait::kNone}, true, false},
      {{"wrong password", true, true, "wrong horse", Wait::kNone}, false, false},
      {{"empty password, wait running", true, true, "", Wait::kRunning}, false, false},
      {{"finished wait is not used up", true, true, "wrong horse", Wait::kDone}, true, true},
      {{"over on the wall clock only", true, true, "", Wait::kOverOnTheWallOnly}, false, false},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    const State before = s;
    EXPECT_EQ(CanLoosen(s, Prove(SecretOf(s), row.c.given)), row.loosen) << row.c.name;
    EXPECT_EQ(!Guarded(s), row.uninstall) << row.c.name;
    // Asking must not use anything up: a finished wait is still there for the decision that
    // follows.
    EXPECT_TRUE(s == before) << row.c.name;
  }
}

TEST(UnlockTest, WaitStates) {
  // Minutes are rounded up, so 60001 ms shows as 2 and the last millisecond as 1; 0 appears once
  // nothing is left. In the last row kMax - kMin does not fit into int64, so the rest is held at
  // kMax: 9223372036854775807 / 60000 is about 153722867280912.9, rounded up to 153722867280913.
  struct Row {
    const char* name;
    int64_t waitUntil, waitEndLived, lived;
    bool waiting, done;
    int64_t minutesLeft;
  } rows[] = {
      {"none", 0, 0, kLived, false, false, 0},
      {"just started", kT0 + kWaitMs, kLived + kWaitMs, kLived, true, false, 1440},
      {"one millisecond left", kT0, kLived + 1, kLived, true, false, 1},
      {"one minute left", kT0, kLived + kMinuteMs, kLived, true, false, 1},
      {"a minute and a millisecond left", kT0, kLived + kMinuteMs + 1, kLived, true, false, 2},
      {"reached", kT0, kLived, kLived, false, true, 0},
      {"the wall-clock end does not count", 1, kLived + kMinuteMs, kLived, true, false, 1},
      {"negative is neither", -5, kLived + kMinuteMs, kLived, false, false, 0},
      {"whole range left", kMax, kMax, kMin, true, false, 153722867280913},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.WaitUntil = row.waitUntil;
    s.WaitEndLived = row.waitEndLived;
    s.LivedMs = row.lived;
    EXPECT_EQ(Waiting(s), row.waiting) << row.name;
    EXPECT_EQ(WaitDone(s), row.done) << row.name;
    EXPECT_EQ(WaitMinutesLeft(s), row.minutesLeft) << row.name;
  }
}

TEST(UnlockTest, StartWaitCountsLivedTimeAndNeverRestartsOrExtends) {
  State s = state::New(kT0);
  s.LivedMs = kLived;
  // The reading is older than the wait. Had StartWait kept it, time from before the start could
  // later be credited to the wait.
  s.TrustedAt = kT0 - 1000;  // a reading from before the wait
  s.TrustedLived = kLived - 1000;
  StartWait(s, kT0 + 5);
  EXPECT_EQ(s.WaitEndLived, kLived + kWaitMs);
  EXPECT_EQ(s.WaitUntil, kT0 + 5 + kWaitMs);  // the estimate an older version reads
  EXPECT_EQ(s.TrustedAt, 0);
  EXPECT_FALSE(WaitTimeChecked(s));
  s.LivedMs += 1000;
  // A second call during the wait changes nothing. If it moved the end, asking again would make
  // the wait longer.
  StartWait(s, kT0 + 1000);
  EXPECT_EQ(s.WaitEndLived, kLived + kWaitMs);
  s.LivedMs += kWaitMs;  // finished
  // A finished wait is not replaced either; it takes CancelWait to make room for a new one.
  StartWait(s, kT0 + 2 * kWaitMs);
  EXPECT_EQ(s.WaitEndLived, kLived + kWaitMs);

  CancelWait(s);
  EXPECT_EQ(s.WaitUntil, 0);
  EXPECT_EQ(s.WaitEndLived, 0);
  StartWait(s, kT0);
  EXPECT_EQ(s.WaitEndLived, s.LivedMs + kWaitMs);

  s.WaitUntil = -5;  // only an edited file has this; it is left alone
  StartWait(s, kT0);
  EXPECT_EQ(s.WaitUntil, -5);

  // With the wall clock set back, the estimate counts from the last time seen.
  State back = state::New(kT0);
  // The clock reads an hour earlier than LastSeen, so the estimate is LastSeen plus a day: kT0 +
  // kWaitMs.
  StartWait(back, kT0 - 3'600'000);
  EXPECT_EQ(back.WaitUntil, kT0 + kWaitMs);
  // With LastSeen 10 ms below the maximum, adding a day would overflow, so the estimate stops at
  // kMax.
  State end = state::New(kMax - 10);
  StartWait(end, 0);
  EXPECT_EQ(end.WaitUntil, kMax);
}

TEST(UnlockTest, TurnOnEndsWait) {
  State s = withPassword(false);
  s.WaitUntil = kT0 + 5;
  // Any value other than 0 will do here; it makes the clearing visible.
  s.WaitEndLived = 5;
  s.TrustedAt = kT0;
  TurnOn(s);
  EXPECT_TRUE(s.ProtectionOn);
  EXPECT_EQ(s.WaitUntil, 0);
  EXPECT_EQ(s.WaitEndLived, 0);
  EXPECT_EQ(s.TrustedAt, 0);
  EXPECT_TRUE(HasPassword(s));
}

TEST(UnlockTest, Guarded) {
  // Guarded needs protection on, a password and no finished wait. A hash without a salt counts as
  // no password, but xyz in both fields does count: a damaged password keeps the record guarded
  // instead of opening it. In the last row the lived end is reached, yet the negative WaitUntil
  // means that there is no wait to be finished.
  struct Row {
    const char* name;
    bool protectionOn;
    std::string_view salt, hash;
    int64_t waitUntil, waitEndLived;
    bool want;
  } rows[] = {
      {"on with password", true, kSalt, kHash, 0, 0, true},
      {"on with password, wait running", true, kSalt, kHash, kT0 + 1, kLived + 1, true},
      {"on with password, wait finished", true, kSalt, kHash, kT0, kLived, false},
      {"on with password, over on the wall clock only", true, kSalt, kHash, kT0 - 1, kLived + 1,
       true},
      {"off with password", false, kSalt, kHash, 0, 0, false},
      {"on without password", true, "", "", 0, 0, false},
      {"on with hash only", true, "", kHash, 0, 0, false},
      {"on with unreadable password", true, "xyz", "xyz", 0, 0, true},
      {"on with password, edited negative wait", true, kSalt, kHash, -5, kLived, true},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.LivedMs = kLived;
    s.ProtectionOn = row.protectionOn;
    s.PasswordSalt = row.salt;
    s.PasswordHash = row.hash;
    s.WaitUntil = row.waitUntil;
    s.WaitEndLived = row.waitEndLived;
    EXPECT_EQ(Guarded(s), row.want) << row.name;
  }
}

// An older version's record: the wait and the password delay as wall-clock ends only.
TEST(UnlockTest, ConvertOldRecord) {
  constexpr int64_t kHour = 3'600'000;
  // What is left on the wall clock is carried over to the lived clock, counted from the later of
  // now and LastSeen: an end at five hours with LastSeen at one hour leaves kLived plus four
  // hours. The rest is cut to a day for the wait and a minute for the password delay, so a clock
  // that was set back cannot stretch either. An end already past becomes kLived, which is a
  // finished wait.
  struct Row {
    const char* name;
    int64_t waitUntil, lastSeen, now, waitEndLived;
    int64_t wantEndLived;
    int64_t retryAt, wantRetryLived;
  } rows[] = {
      {"five hours left", kT0 + 5 * kHour, kT0, kT0, 0, kLived + 5 * kHour, 0, 0},
      {"from the later of now and last seen", kT0 + 5 * kHour, kT0 + kHour, kT0, 0,
       kLived + 4 * kHour, 0, 0},
      {"at most a day", kT0 + 3 * kWaitMs, kT0, kT0, 0, kLived + kWaitMs, 0, 0},
      {"finished", kT0 - 1, kT0, kT0, 0, kLived, 0, 0},
      {"a new record is left alone", kT0 + 5 * kHour, kT0, kT0, kLived + kHour, kLived + kHour, 0,
       0},
      {"no wait", 0, kT0, kT0, 0, 0, 0, 0},
      {"an edited negative end", -5, kT0, kT0, 0, 0, 0, 0},
      {"a password delay, at most a minute", 0, kT0, kT0, 0, 0, kT0 + kHour,
       kLived + kLongestRetryWaitMs},
      {"a password delay of two seconds", 0, kT0, kT0, 0, 0, kT0 + 2000, kLived + 2000},
  };
  for (const Row& row : rows) {
    State s = state::New(row.lastSeen);
    s.LivedMs = kLived;
    s.WaitUntil = row.waitUntil;
    s.WaitEndLived = row.waitEndLived;
    s.PasswordRetryAt = row.retryAt;
    ConvertOldRecord(s, row.now);
    EXPECT_EQ(s.WaitEndLived, row.wantEndLived) << row.name;
    EXPECT_EQ(s.PasswordRetryLived, row.wantRetryLived) << row.name;
    // The old wall-clock end stays as it was; the conversion just adds the lived one.
    EXPECT_EQ(s.WaitUntil, row.waitUntil) << row.name;
  }
}

TEST(UnlockTest, EstimatesFollowTheLivedClock) {
  State s = state::New(kT0);
  s.LivedMs = kLived;
  StartWait(s, kT0);
  // The wall clock set three days forward: the estimate moves with it, the end does not.
  s.LivedMs += 1000;
  Estimate(s, kT0 + 3 * kWaitMs);
  // The estimate is the current wall clock plus the lived time left, here a day less the second
  // that has been lived.
  EXPECT_EQ(s.WaitUntil, kT0 + 3 * kWaitMs + kWaitMs - 1000);
  EXPECT_TRUE(Waiting(s));
  // Finished: an older version must see it finished, whatever the clock says next.
  s.LivedMs += kWaitMs;
  // The clock goes forward, back and forward again. The estimate must not lie after any of these
  // times, and it must stay at least 1, because 0 would mean that there is no wait.
  for (int64_t now : {kT0 + 5 * kWaitMs, kT0 + 2 * kWaitMs, kT0 + 6 * kWaitMs}) {
    Estimate(s, now);
    EXPECT_LE(s.WaitUntil, now);
    EXPECT_GE(s.WaitUntil, 1);
    EXPECT_TRUE(WaitDone(s));
  }
}

// The trusted clock: readings while a wait runs, one after another, on one record. Each row
// takes a reading asked for at the record's lived time plus `askedLate`, after `lived` more
// lived time.
TEST(UnlockTest, TrustedReadingsAddWhatTheLivedClockMissed) {
  constexpr int64_t kHour = 3'600'000;
  State s = state::New(kT0);
  s.LivedMs = kLived;
  // Without a wait there is nothing to shorten, so the reading is not stored as a starting point.
  EXPECT_EQ(TakeTrustedTime(s, kT0, kLived), 0) << "no wait: nothing is kept";
  EXPECT_EQ(s.TrustedAt, 0);
  StartWait(s, kT0);
  const int64_t end = s.WaitEndLived;
  // The lived clock is given the trusted time passed since the last reading, less the lived time
  // in between, less one second. Third row: 10 h 1 min have passed and 1 min was lived, so 10 h
  // less a second is added. An older reading does not become the starting point, or the next row
  // would count those hours again. The last row runs from 11 h 1 min to 40 h, which is 28 h 59 min
  // less a second; it is added whole although less than 13 hours are left.
  struct Row {
    const char* name;
    int64_t lived;    // lived time counted before the reading comes
    int64_t trusted;  // the reading
    int64_t wantAdded;
  } rows[] = {
      {"the first one is kept to measure against", 0, kT0, 0},
      {"the machine on: nothing missed", kHour, kT0 + kHour, 0},
      // Off for ten hours, then on again for a minute before the reading came.
      {"ten hours off", 60'000, kT0 + 11 * kHour + 60'000, 10 * kHour - 1000},
      {"gone backwards: ignored", 60'000, kT0 + kHour, 0},
      {"the same second again", 0, kT0 + 11 * kHour + 60'000, 0},
      {"more than is left", 0, kT0 + 40 * kHour, 28 * kHour + 59 * 60'000 - 1000},
  };
  for (const Row& row : rows) {
    s.LivedMs += row.lived;
    EXPECT_EQ(TakeTrustedTime(s, row.trusted, s.LivedMs), row.wantAdded) << row.name;
    // Once a reading has been taken the wait counts as checked; the last row finishes it, which is
    // the other outcome allowed.
    EXPECT_TRUE(WaitTimeChecked(s) || WaitDone(s)) << row.name;
  }
  EXPECT_TRUE(WaitDone(s));
  EXPECT_GE(s.LivedMs, end);
}

TEST(UnlockTest, PasswordDelayRunsOnTheLivedClock) {
  State s = withPassword();
  s.LivedMs = kLived;
  // The wrong password that uses up the free ones already starts the delay, which is one second at
  // first.
  for (int i = 0; i < kFreeWrongPasswords; ++i) CountPasswordCheck(s, false, kT0);
  EXPECT_FALSE(PasswordCheckAllowed(s));
  EXPECT_EQ(PasswordWaitSeconds(s), 1);
  EXPECT_EQ(s.PasswordRetryAt, kT0 + 1000);  // the estimate an older version reads
  // However far the wall clock moves, only lived time lets the next one in.
  Estimate(s, kT0 + 25 * 3'600'000);
  EXPECT_FALSE(PasswordCheckAllowed(s));
  // Exactly the one second that was asked for: the check is allowed as soon as the end is reached,
  // not a millisecond later.
  s.LivedMs += 1000;
  EXPECT_TRUE(PasswordCheckAllowed(s));
  EXPECT_EQ(PasswordWaitSeconds(s), 0);
  // A right password resets both the count and the delay, so the next mistake starts again from
  // the free ones.
  CountPasswordCheck(s, true, kT0);
  EXPECT_EQ(s.WrongPasswords, 0);
  EXPECT_EQ(s.PasswordRetryLived, 0);
}

}  // namespace
}  // namespace keldrin::unlock
