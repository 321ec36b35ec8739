#include "state/unlock.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/constant_time.h"
#include "base/hex.h"
#include "os/crypto.h"

namespace keldrin::unlock {
namespace {

// Unicode code points of UTF-8 text: every byte that is not a continuation byte starts one.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x80 || b > 0xBF) ++n;
  }
  return n;
}

// a + b, held at the ends of the range: the times may come from an edited file.
int64_t saturatedSum(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

// Ends a running or finished wait, with the trusted time it measured against.
void endWait(state::State& s) {
  s.WaitUntil = 0;
  s.WaitEndLived = 0;
  s.TrustedAt = 0;
  s.TrustedLived = 0;
}

// Lived time until a password is checked again, at most the longest delay.
int64_t retryLeftMs(const state::State& s) {
  if (s.LivedMs >= s.PasswordRetryLived) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(
      static_cast<uint64_t>(s.PasswordRetryLived) - static_cast<uint64_t>(s.LivedMs),
      static_cast<uint64_t>(kLongestRetryWaitMs)));
}

}  // namespace

Result<std::vector<uint8_t>> pbkdf2(std::string_view password, std::span<const uint8_t> salt,
                                    uint32_t iterations) {
  return os::Pbkdf2HmacSha256(password, salt, iterations, kHashLength);
}

Secret SecretOf(const state::State& s) { return Secret{s.PasswordHash, s.PasswordSalt}; }

bool HasPassword(const state::State& s) {
  return !s.PasswordHash.empty() && !s.PasswordSalt.empty();
}

bool Verify(const Secret& secret, std::string_view password) {
  if (secret.Hash.empty() || secret.Salt.empty()) return false;
  std::optional<std::vector<uint8_t>> salt = HexDecode(secret.Salt);
  std::optional<std::vector<uint8_t>> want = HexDecode(secret.Hash);
  if (!salt || !want) return false;
  Result<std::vector<uint8_t>> got = pbkdf2(password, *salt, kIterations);
  if (!got) return false;
  return EqualConstantTime(*got, *want);
}

Proof Prove(const Secret& secret, std::string_view password) {
  if (password.empty()) return Proof{};
  return Proof{.Supplied = true, .Matches = Verify(secret, password)};
}

Result<Secret> NewSecret(std::string_view password) {
  if (codePoints(password) < kMinPasswordLength) return Fail(std::string(kPasswordTooShort));
  Result<std::vector<uint8_t>> salt = os::RandomBytes(kSaltLength);
  if (!salt) return salt.error();
  Result<std::vector<uint8_t>> hash = pbkdf2(password, *salt, kIterations);
  if (!hash) return hash.error();
  return Secret{HexEncode(*hash), HexEncode(*salt)};
}

Error SetPassword(state::State& s, const Proof& old, const Result<Secret>& fresh) {
  if (HasPassword(s) && !old.Matches) return WrongPassword();
  if (!fresh) return fresh.error();
  // Both are stored only once both exist, so a failure leaves the old password in place.
  s.PasswordSalt = fresh->Salt;
  s.PasswordHash = fresh->Hash;
  return Error();
}

Error RemovePassword(state::State& s, const Proof& proof) {
  if (!HasPassword(s)) return Error();
  if (!proof.Matches && !WaitDone(s)) return WrongPassword();
  s.PasswordHash.clear();
  s.PasswordSalt.clear();
  endWait(s);
  return Error();
}

void StartWait(state::State& s, int64_t now) {
  // A running or finished wait is neither restarted nor extended.
  if (s.WaitUntil != 0) return;
  s.WaitEndLived = saturatedSum(s.LivedMs, kWaitMs);
  s.WaitUntil = std::max<int64_t>(1, saturatedSum(s.Now(now), kWaitMs));
  // A trusted time from before the wait may lie before a time the machine was off: measured
  // against it, that time would count for the wait. The wait takes its own.
  s.TrustedAt = 0;
  s.TrustedLived = 0;
}

void CancelWait(state::State& s) { endWait(s); }

bool Waiting(const state::State& s) { return s.WaitUntil >= 1 && s.LivedMs < s.WaitEndLived; }

bool WaitDone(const state::State& s) { return s.WaitUntil >= 1 && s.LivedMs >= s.WaitEndLived; }

int64_t WaitLeftMs(const state::State& s) {
  if (!Waiting(s)) return 0;
  // Unsigned, because an edited file may hold any two values.
  return static_cast<int64_t>(
      std::min<uint64_t>(static_cast<uint64_t>(s.WaitEndLived) - static_cast<uint64_t>(s.LivedMs),
                         std::numeric_limits<int64_t>::max()));
}

int64_t WaitMinutesLeft(const state::State& s) {
  uint64_t left = static_cast<uint64_t>(WaitLeftMs(s));
  uint64_t minute = static_cast<uint64_t>(kMinuteMs);
  return static_cast<int64_t>(left / minute + (left % minute != 0 ? 1 : 0));
}

bool WaitTimeChecked(const state::State& s) { return Waiting(s) && s.TrustedAt > 0; }

void TurnOn(state::State& s) {
  s.ProtectionOn = true;
  endWait(s);
}

Error TurnOff(state::State& s, const Proof& proof) {
  if (!s.ProtectionOn) return Error();
  if (HasPassword(s) && !proof.Matches && !WaitDone(s)) {
    // An empty text is no attempt at all: it asks for the password.
    return proof.Supplied ? WrongPassword() : NeedPassword();
  }
  s.ProtectionOn = false;
  endWait(s);
  return Error();
}

bool CanLoosen(const state::State& s, const Proof& proof) {
  if (s.ProtectionOn && HasPassword(s)) return proof.Matches || WaitDone(s);
  return true;
}

bool Guarded(const state::State& s) { return s.ProtectionOn && HasPassword(s) && !WaitDone(s); }

void ConvertOldRecord(state::State& s, int64_t now) {
  const int64_t t = std::max(now, s.LastSeen);
  // What is left of a wall-clock end, at most `longest`; unsigned, as an edited file may hold
  // any two times.
  auto left = [t](int64_t end, int64_t longest) {
    if (end <= t) return int64_t{0};
    return static_cast<int64_t>(std::min<uint64_t>(
        static_cast<uint64_t>(end) - static_cast<uint64_t>(t), static_cast<uint64_t>(longest)));
  };
  if (s.WaitUntil > 0 && s.WaitEndLived == 0) {
    s.WaitEndLived = saturatedSum(s.LivedMs, left(s.WaitUntil, kWaitMs));
  }
  if (s.PasswordRetryAt > 0 && s.PasswordRetryLived == 0) {
    s.PasswordRetryLived = saturatedSum(s.LivedMs, left(s.PasswordRetryAt, kLongestRetryWaitMs));
  }
}

void Estimate(state::State& s, int64_t now) {
  if (Waiting(s)) {
    s.WaitUntil = std::max<int64_t>(1, saturatedSum(now, WaitLeftMs(s)));
  } else if (s.WaitUntil > now) {
    // Finished: the older version must see it finished too.
    s.WaitUntil = std::max<int64_t>(1, now);
  }
  if (s.PasswordRetryAt != 0) {
    s.PasswordRetryAt = PasswordCheckAllowed(s) ? 0 : saturatedSum(now, retryLeftMs(s));
  }
}

int64_t TakeTrustedTime(state::State& s, int64_t trusted, int64_t askedAtLived) {
  if (!Waiting(s) || trusted <= 0) return 0;
  if (s.TrustedAt == 0) {
    s.TrustedAt = trusted;
    s.TrustedLived = askedAtLived;
    return 0;
  }
  // Gone backwards: one of the two readings is wrong, and only the earlier anchor is sure not to
  // count time twice.
  if (trusted < s.TrustedAt) return 0;
  // A Date header gives whole seconds, so the kept reading may have been up to a second later
  // than it says; and it was taken after it was asked for, at TrustedLived or later.
  int64_t confirmed = saturatedSum(s.TrustedLived, trusted - s.TrustedAt - 1000);
  int64_t added = confirmed > s.LivedMs ? confirmed - s.LivedMs : 0;
  s.LivedMs += added;
  s.TrustedAt = trusted;
  // The time added lay before this reading was asked for (the lived clock misses time only
  // while no process of this machine counted it).
  s.TrustedLived = saturatedSum(askedAtLived, added);
  return added;
}

bool PasswordCheckAllowed(const state::State& s) { return s.LivedMs >= s.PasswordRetryLived; }

void CountPasswordCheck(state::State& s, bool right, int64_t now) {
  if (right) {
    s.WrongPasswords = 0;
    s.PasswordRetryAt = 0;
    s.PasswordRetryLived = 0;
    return;
  }
  if (s.WrongPasswords < std::numeric_limits<int64_t>::max()) ++s.WrongPasswords;
  if (s.WrongPasswords < kFreeWrongPasswords) return;
  int64_t doublings = s.WrongPasswords - kFreeWrongPasswords;
  int64_t wait = doublings >= 16
                     ? kLongestRetryWaitMs
                     : std::min<int64_t>(int64_t{1000} << doublings, kLongestRetryWaitMs);
  s.PasswordRetryLived = saturatedSum(s.LivedMs, wait);
  s.PasswordRetryAt = std::max<int64_t>(1, saturatedSum(now, wait));
}

int64_t PasswordWaitSeconds(const state::State& s) {
  uint64_t left = static_cast<uint64_t>(retryLeftMs(s));
  uint64_t seconds = left / 1000 + (left % 1000 != 0 ? 1 : 0);
  return static_cast<int64_t>(std::min<uint64_t>(seconds, kLongestRetryWaitMs / 1000));
}

}  // namespace keldrin::unlock
