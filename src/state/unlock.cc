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
  if (!salt) return std::unexpected(salt.error());
  Result<std::vector<uint8_t>> hash = pbkdf2(password, *salt, kIterations);
  if (!hash) return std::unexpected(hash.error());
  return Secret{HexEncode(*hash), HexEncode(*salt)};
}

Error SetPassword(state::State& s, const Proof& old, const Result<Secret>& fresh) {
  if (HasPassword(s) && !old.Matches) return Error(std::string(kWrongPassword));
  if (!fresh) return fresh.error();
  // Both are stored only once both exist, so a failure leaves the old password in place.
  s.PasswordSalt = fresh->Salt;
  s.PasswordHash = fresh->Hash;
  return Error();
}

Error RemovePassword(state::State& s, const Proof& proof, int64_t now) {
  if (!HasPassword(s)) return Error();
  if (!proof.Matches && !WaitDone(s, now)) return Error(std::string(kWrongPassword));
  s.PasswordHash.clear();
  s.PasswordSalt.clear();
  s.WaitUntil = 0;
  return Error();
}

void StartWait(state::State& s, int64_t now) {
  // A running or finished wait is neither restarted nor extended.
  if (s.WaitUntil != 0) return;
  int64_t t = s.Now(now);
  // Saturate rather than overflow for a clock (or an edited file) at the end of the range.
  s.WaitUntil = t > std::numeric_limits<int64_t>::max() - kWaitMs
                    ? std::numeric_limits<int64_t>::max()
                    : t + kWaitMs;
}

void CancelWait(state::State& s) { s.WaitUntil = 0; }

bool Waiting(state::State& s, int64_t now) {
  int64_t t = s.Now(now);
  return s.WaitUntil >= 1 && t < s.WaitUntil;
}

bool WaitDone(state::State& s, int64_t now) {
  int64_t t = s.Now(now);
  return s.WaitUntil >= 1 && t >= s.WaitUntil;
}

int64_t WaitMinutesLeft(state::State& s, int64_t now) {
  if (!Waiting(s, now)) return 0;
  // Unsigned, because WaitUntil minus a very negative LastSeen can exceed the signed range.
  uint64_t left = static_cast<uint64_t>(s.WaitUntil) - static_cast<uint64_t>(s.LastSeen);
  uint64_t minute = static_cast<uint64_t>(kMinuteMs);
  return static_cast<int64_t>(left / minute + (left % minute != 0 ? 1 : 0));
}

void TurnOn(state::State& s) {
  s.ProtectionOn = true;
  s.WaitUntil = 0;
}

Error TurnOff(state::State& s, const Proof& proof, int64_t now) {
  if (!s.ProtectionOn) return Error();
  if (HasPassword(s) && !proof.Matches && !WaitDone(s, now)) {
    // An empty text is no attempt at all: it asks for the password.
    return Error(std::string(proof.Supplied ? kWrongPassword : kNeedPassword));
  }
  s.ProtectionOn = false;
  s.WaitUntil = 0;
  return Error();
}

bool CanLoosen(state::State& s, const Proof& proof, int64_t now) {
  if (s.ProtectionOn && HasPassword(s)) return proof.Matches || WaitDone(s, now);
  return true;
}

bool Guarded(state::State& s, int64_t now) {
  return s.ProtectionOn && HasPassword(s) && !WaitDone(s, now);
}

bool PasswordCheckAllowed(const state::State& s, int64_t now) { return now >= s.PasswordRetryAt; }

void CountPasswordCheck(state::State& s, bool right, int64_t now) {
  if (right) {
    s.WrongPasswords = 0;
    s.PasswordRetryAt = 0;
    return;
  }
  if (s.WrongPasswords < std::numeric_limits<int64_t>::max()) ++s.WrongPasswords;
  if (s.WrongPasswords < kFreeWrongPasswords) return;
  int64_t doublings = s.WrongPasswords - kFreeWrongPasswords;
  int64_t wait = doublings >= 16
                     ? kLongestRetryWaitMs
                     : std::min<int64_t>(int64_t{1000} << doublings, kLongestRetryWaitMs);
  // Saturate rather than overflow for a clock (or an edited file) at the end of the range.
  s.PasswordRetryAt = now > std::numeric_limits<int64_t>::max() - wait
                          ? std::numeric_limits<int64_t>::max()
                          : now + wait;
}

int64_t PasswordWaitSeconds(const state::State& s, int64_t now) {
  if (PasswordCheckAllowed(s, now)) return 0;
  // Unsigned, as in WaitMinutesLeft: an edited file may hold any two times.
  uint64_t left = static_cast<uint64_t>(s.PasswordRetryAt) - static_cast<uint64_t>(now);
  uint64_t seconds = left / 1000 + (left % 1000 != 0 ? 1 : 0);
  return static_cast<int64_t>(std::min<uint64_t>(seconds, kLongestRetryWaitMs / 1000));
}

}  // namespace keldrin::unlock
