#include "state/unlock.h"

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

bool HasPassword(const state::State& s) {
  return !s.PasswordHash.empty() && !s.PasswordSalt.empty();
}

bool Verify(const state::State& s, std::string_view password) {
  if (!HasPassword(s)) return false;
  std::optional<std::vector<uint8_t>> salt = HexDecode(s.PasswordSalt);
  std::optional<std::vector<uint8_t>> want = HexDecode(s.PasswordHash);
  if (!salt || !want) return false;
  Result<std::vector<uint8_t>> got = pbkdf2(password, *salt, kIterations);
  if (!got) return false;
  return EqualConstantTime(*got, *want);
}

Error SetPassword(state::State& s, std::string_view oldPassword, std::string_view newPassword) {
  if (HasPassword(s) && !Verify(s, oldPassword)) return Error(std::string(kWrongPassword));
  if (codePoints(newPassword) < kMinPasswordLength) {
    return Error(std::string(kPasswordTooShort));
  }
  Result<std::vector<uint8_t>> salt = os::RandomBytes(kSaltLength);
  if (!salt) return salt.error();
  Result<std::vector<uint8_t>> hash = pbkdf2(newPassword, *salt, kIterations);
  if (!hash) return hash.error();
  // Both are stored only once both exist, so a failure leaves the old password in place.
  s.PasswordSalt = HexEncode(*salt);
  s.PasswordHash = HexEncode(*hash);
  return Error();
}

Error RemovePassword(state::State& s, std::string_view password, int64_t now) {
  if (!HasPassword(s)) return Error();
  if (!Verify(s, password) && !WaitDone(s, now)) return Error(std::string(kWrongPassword));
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

Error TurnOff(state::State& s, std::string_view password, int64_t now) {
  if (!s.ProtectionOn) return Error();
  if (HasPassword(s)) {
    // An empty text is no attempt at all: it costs no hash and asks for the password.
    bool supplied = !password.empty();
    bool matches = supplied && Verify(s, password);
    if (!matches && !WaitDone(s, now)) {
      return Error(std::string(supplied ? kWrongPassword : kNeedPassword));
    }
  }
  s.ProtectionOn = false;
  s.WaitUntil = 0;
  return Error();
}

bool CanLoosen(state::State& s, std::string_view password, int64_t now) {
  if (s.ProtectionOn && HasPassword(s)) return Verify(s, password) || WaitDone(s, now);
  return true;
}

bool UninstallAllowed(const state::State& s) { return !(s.ProtectionOn && HasPassword(s)); }

}  // namespace keldrin::unlock
