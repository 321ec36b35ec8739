#include "state/unlock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "base/hex.h"

namespace keldrin::unlock {
namespace {

using state::State;

constexpr int64_t kT0 = 1700000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A password set ahead of time, so that the tests pay for hashing only where they verify.
// Salt: the bytes 00..0f; hash: PBKDF2-HMAC-SHA256 of kPassword over those raw bytes with 120000
// iterations, computed independently.
constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kSalt = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kHash =
    "2d0c770399689ba6bacbe7a11014f5a2f5d5925fcabee9324c8b49e639f2c46c";

State withPassword(bool protectionOn = true) {
  State s = state::New(kT0);
  s.ProtectionOn = protectionOn;
  s.PasswordSalt = kSalt;
  s.PasswordHash = kHash;
  return s;
}

bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(UnlockTest, Pbkdf2KnownVectors) {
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
    auto got = pbkdf2("password", std::span(reinterpret_cast<const uint8_t*>(salt.data()), 4),
                      row.iterations);
    ASSERT_TRUE(got.has_value()) << row.iterations;
    EXPECT_EQ(HexEncode(*got), row.want) << row.iterations;
  }
}

TEST(UnlockTest, Verify) {
  std::string upper(kHash);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string notHex(64, 'z');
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
       "d0b192891117f09763a70a059a6dbd6defb6bc1a69cb88bdfc0b4933aa0b09f9", kPassword, false},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.PasswordSalt = row.salt;
    s.PasswordHash = row.hash;
    EXPECT_EQ(Verify(SecretOf(s), row.password), row.want) << row.name;
  }
}

TEST(UnlockTest, SetPasswordCountsCodePoints) {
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
    Error err =
        SetPassword(s, Prove(SecretOf(s), "ignored without a password"), NewSecret(row.password));
    EXPECT_EQ(err.message(), row.wantError) << row.name;
    if (err) {
      EXPECT_TRUE(s == before) << row.name;
      continue;
    }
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
  EXPECT_NE(a.PasswordSalt, b.PasswordSalt);
  EXPECT_NE(a.PasswordHash, b.PasswordHash);
  EXPECT_TRUE(Verify(SecretOf(a), "same password"));
  EXPECT_TRUE(Verify(SecretOf(b), "same password"));
}

TEST(UnlockTest, ChangePasswordNeedsOldOne) {
  State s = withPassword();
  s.WaitUntil = kT0 + 10;
  const State before = s;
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

// Rows of the decisions that a password or a finished wait unlocks. The record has `kPassword`
// when `password` is set, was last seen at kT0, and is asked at `now`.
struct Case {
  const char* name;
  bool protectionOn;
  bool password;
  std::string_view given;
  int64_t waitUntil;
  int64_t now;
};

State recordFor(const Case& c) {
  State s = c.password ? withPassword(c.protectionOn) : state::New(kT0);
  s.ProtectionOn = c.protectionOn;
  s.WaitUntil = c.waitUntil;
  return s;
}

TEST(UnlockTest, TurnOff) {
  struct Row {
    Case c;
    std::string_view wantError;
    bool wantOn;
    int64_t wantWait;
  } rows[] = {
      {{"already off keeps the wait", false, true, "", kT0 + 5, kT0}, "", false, kT0 + 5},
      {{"no password", true, false, "", kT0 + 5, kT0}, "", false, 0},
      {{"empty password", true, true, "", 0, kT0}, kNeedPassword, true, 0},
      {{"empty password, wait running", true, true, "", kT0 + 5, kT0},
       kNeedPassword,
       true,
       kT0 + 5},
      {{"wrong password", true, true, "wrong horse", 0, kT0}, kWrongPassword, true, 0},
      {{"wrong password, wait running", true, true, "wrong horse", kT0 + 5, kT0},
       kWrongPassword,
       true,
       kT0 + 5},
      {{"right password ends the wait", true, true, kPassword, kT0 + 5, kT0}, "", false, 0},
      {{"finished wait, empty password", true, true, "", kT0, kT0}, "", false, 0},
      {{"finished wait, wrong password", true, true, "wrong horse", kT0 - 1, kT0}, "", false, 0},
      {{"finished by the last time seen, clock set back", true, true, "", kT0, kT0 - 5000},
       "",
       false,
       0},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    EXPECT_EQ(TurnOff(s, Prove(SecretOf(s), row.c.given), row.c.now).message(), row.wantError)
        << row.c.name;
    EXPECT_EQ(s.ProtectionOn, row.wantOn) << row.c.name;
    EXPECT_EQ(s.WaitUntil, row.wantWait) << row.c.name;
    EXPECT_EQ(HasPassword(s), row.c.password) << row.c.name;
  }
}

TEST(UnlockTest, RemovePassword) {
  struct Row {
    Case c;
    std::string_view wantError;
    int64_t wantWait;
  } rows[] = {
      {{"no password changes nothing", true, false, "", kT0 + 5, kT0}, "", kT0 + 5},
      {{"empty password", true, true, "", 0, kT0}, kWrongPassword, 0},
      {{"wrong password, wait running", true, true, "wrong horse", kT0 + 5, kT0},
       kWrongPassword,
       kT0 + 5},
      {{"right password ends the wait", true, true, kPassword, kT0 + 5, kT0}, "", 0},
      {{"finished wait, empty password", true, true, "", kT0, kT0 + 1}, "", 0},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    Error err = RemovePassword(s, Prove(SecretOf(s), row.c.given), row.c.now);
    EXPECT_EQ(err.message(), row.wantError) << row.c.name;
    EXPECT_EQ(HasPassword(s), row.c.password && err) << row.c.name;
    EXPECT_EQ(s.WaitUntil, row.wantWait) << row.c.name;
    EXPECT_TRUE(s.ProtectionOn) << row.c.name;
  }
}

TEST(UnlockTest, CanLoosen) {
  struct Row {
    Case c;
    bool want;
  } rows[] = {
      {{"protection off", false, true, "", 0, kT0}, true},
      {{"no password", true, false, "", 0, kT0}, true},
      {{"right password", true, true, kPassword, 0, kT0}, true},
      {{"wrong password", true, true, "wrong horse", 0, kT0}, false},
      {{"empty password, wait running", true, true, "", kT0 + 1, kT0}, false},
      {{"finished wait is not used up", true, true, "wrong horse", kT0, kT0}, true},
  };
  for (const Row& row : rows) {
    State s = recordFor(row.c);
    EXPECT_EQ(CanLoosen(s, Prove(SecretOf(s), row.c.given), row.c.now), row.want) << row.c.name;
    EXPECT_EQ(s.WaitUntil, row.c.waitUntil) << row.c.name;
    EXPECT_EQ(s.ProtectionOn, row.c.protectionOn) << row.c.name;
  }
}

TEST(UnlockTest, WaitStates) {
  struct Row {
    const char* name;
    int64_t waitUntil, lastSeen, now;
    bool waiting, done;
    int64_t minutesLeft;
  } rows[] = {
      {"none", 0, kT0, kT0, false, false, 0},
      {"just started", kT0 + kWaitMs, kT0, kT0, true, false, 1440},
      {"one millisecond left", kT0 + 1, kT0, kT0, true, false, 1},
      {"one minute left", kT0 + kMinuteMs, kT0, kT0, true, false, 1},
      {"a minute and a millisecond left", kT0 + kMinuteMs + 1, kT0, kT0, true, false, 2},
      {"reached", kT0, kT0 - 1, kT0, false, true, 0},
      {"reached by the last time seen, clock set back", kT0, kT0, kT0 - 5000, false, true, 0},
      {"negative is neither", -5, kT0, kT0, false, false, 0},
      {"whole range left", kMax, kMin, kMin, true, false, 307445734561826},
  };
  for (const Row& row : rows) {
    State s = state::New(row.lastSeen);
    s.WaitUntil = row.waitUntil;
    EXPECT_EQ(Waiting(s, row.now), row.waiting) << row.name;
    EXPECT_EQ(WaitDone(s, row.now), row.done) << row.name;
    EXPECT_EQ(WaitMinutesLeft(s, row.now), row.minutesLeft) << row.name;
  }
}

TEST(UnlockTest, StartWaitNeverRestartsOrExtends) {
  State s = state::New(kT0);
  StartWait(s, kT0 + 5);
  EXPECT_EQ(s.WaitUntil, kT0 + 5 + kWaitMs);
  StartWait(s, kT0 + 1000);
  EXPECT_EQ(s.WaitUntil, kT0 + 5 + kWaitMs);
  StartWait(s, kT0 + 2 * kWaitMs);  // finished
  EXPECT_EQ(s.WaitUntil, kT0 + 5 + kWaitMs);

  CancelWait(s);
  EXPECT_EQ(s.WaitUntil, 0);
  StartWait(s, kT0 + 2 * kWaitMs);
  EXPECT_EQ(s.WaitUntil, kT0 + 3 * kWaitMs);

  s.WaitUntil = -5;  // only an edited file has this; it is left alone
  StartWait(s, kT0);
  EXPECT_EQ(s.WaitUntil, -5);
}

TEST(UnlockTest, StartWaitCountsFromLastSeen) {
  State s = state::New(kT0);
  StartWait(s, kT0 - 3'600'000);  // clock set back an hour
  EXPECT_EQ(s.WaitUntil, kT0 + kWaitMs);

  State end = state::New(kMax - 10);
  StartWait(end, 0);
  EXPECT_EQ(end.WaitUntil, kMax);
}

TEST(UnlockTest, TurnOnEndsWait) {
  State s = withPassword(false);
  s.WaitUntil = kT0 + 5;
  TurnOn(s);
  EXPECT_TRUE(s.ProtectionOn);
  EXPECT_EQ(s.WaitUntil, 0);
  EXPECT_TRUE(HasPassword(s));
}

TEST(UnlockTest, Guarded) {
  struct Row {
    const char* name;
    bool protectionOn;
    std::string_view salt, hash;
    int64_t waitUntil;
    bool want;
  } rows[] = {
      {"on with password", true, kSalt, kHash, 0, true},
      {"on with password, wait running", true, kSalt, kHash, kT0 + 1, true},
      {"on with password, wait finished", true, kSalt, kHash, kT0, false},
      {"off with password", false, kSalt, kHash, 0, false},
      {"on without password", true, "", "", 0, false},
      {"on with hash only", true, "", kHash, 0, false},
      {"on with unreadable password", true, "xyz", "xyz", 0, true},
      {"on with password, edited negative wait", true, kSalt, kHash, -5, true},
  };
  for (const Row& row : rows) {
    State s = state::New(kT0);
    s.ProtectionOn = row.protectionOn;
    s.PasswordSalt = row.salt;
    s.PasswordHash = row.hash;
    s.WaitUntil = row.waitUntil;
    EXPECT_EQ(Guarded(s, kT0), row.want) << row.name;
  }
  // A clock set back does not end a wait: the time last seen counts.
  State s = withPassword();
  s.WaitUntil = kT0 + 10;
  EXPECT_FALSE(Guarded(s, kT0 + 10));
  EXPECT_FALSE(Guarded(s, kT0 - 86'400'000));
}

}  // namespace
}  // namespace keldrin::unlock
