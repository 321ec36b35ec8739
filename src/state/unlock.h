// The password and the 24-hour waiting period that guard every loosening step. Plain functions
// on the record: they neither lock nor save. Hashing is slow (PBKDF2), so it is done apart from
// the rules: Prove and NewSecret work on a copy of the password's hash and salt, outside any
// lock, and the rules take what they found.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/state.h"

namespace keldrin::unlock {

inline constexpr uint32_t kIterations = 120000;
inline constexpr size_t kSaltLength = 16;
inline constexpr size_t kHashLength = 32;
inline constexpr size_t kMinPasswordLength = 6;  // code points
inline constexpr int64_t kWaitMs = 86'400'000;
inline constexpr int64_t kMinuteMs = 60'000;

inline constexpr std::string_view kWrongPassword = "wrong_password";
inline constexpr std::string_view kNeedPassword = "need_password";
inline constexpr std::string_view kPasswordTooShort = "password_too_short";
inline constexpr std::string_view kTryLater = "try_later";

inline Error WrongPassword() {
  return Error(ErrorCode::kWrongPassword, std::string(kWrongPassword));
}
inline Error NeedPassword() { return Error(ErrorCode::kNeedPassword, std::string(kNeedPassword)); }
inline Error TryLater() { return Error(ErrorCode::kTryLater, std::string(kTryLater)); }

// Wrong passwords in a row that cost nothing but the hashing; after them each further password
// waits, longer after every wrong one, up to the longest wait.
inline constexpr int64_t kFreeWrongPasswords = 5;
inline constexpr int64_t kLongestRetryWaitMs = 60'000;

// The stored password: its hash and salt in lower-case hex, both empty when there is none.
struct Secret {
  std::string Hash;
  std::string Salt;
  friend bool operator==(const Secret&, const Secret&) = default;
};

// What a typed password proved against a Secret.
struct Proof {
  bool Supplied = false;  // the text was not empty
  bool Matches = false;   // it is the password
};

Secret SecretOf(const state::State& s);
bool HasPassword(const state::State& s);

// Whether the password matches the secret. Slow: call it without holding a lock.
bool Verify(const Secret& secret, std::string_view password);
// What the password proves. An empty text proves nothing and costs no hashing (no password can
// be empty). Slow otherwise.
Proof Prove(const Secret& secret, std::string_view password);
// A fresh salt and the password's hash, or kPasswordTooShort. Slow.
Result<Secret> NewSecret(std::string_view password);

// The rules. `old` and `proof` come from Prove over the record's own secret; `fresh` from
// NewSecret.
//
// The wait and the password delay run on the record's lived clock (LivedMs), which the caller
// brings up to date (State::Live) before it asks: no wall-clock time decides either of them.
// Where a rule takes `now`, it is the wall-clock time, and only the estimates that an older
// version reads (WaitUntil, PasswordRetryAt) are made from it.
Error SetPassword(state::State& s, const Proof& old, const Result<Secret>& fresh);
Error RemovePassword(state::State& s, const Proof& proof);
void StartWait(state::State& s, int64_t now);
void CancelWait(state::State& s);
bool Waiting(const state::State& s);
bool WaitDone(const state::State& s);
// Lived time left of a running wait, else 0.
int64_t WaitLeftMs(const state::State& s);
int64_t WaitMinutesLeft(const state::State& s);
// Whether the running wait has a trusted time to measure the time the machine was off against.
bool WaitTimeChecked(const state::State& s);
void TurnOn(state::State& s);
Error TurnOff(state::State& s, const Proof& proof);
bool CanLoosen(const state::State& s, const Proof& proof);
// The guard: protection is on, a password is set and no finished wait stands in for it. While
// it holds, nothing may switch Keldrin off: uninstalling is refused, and the service refuses a
// stop by hand. Every place that decides so asks this one function.
bool Guarded(const state::State& s);

// A record of an older version holds its running wait and password delay as wall-clock ends
// only: what remains of each, from the later of `now` and LastSeen, becomes lived time still to
// go (a wait at most kWaitMs, a delay at most kLongestRetryWaitMs). Does nothing to a record
// that has its lived ends.
void ConvertOldRecord(state::State& s, int64_t now);
// Brings WaitUntil and PasswordRetryAt in line with the lived time left, from `now` (the
// clamped wall-clock time), for an older version that might read the record.
void Estimate(state::State& s, int64_t now);
// Takes a trusted reading of the time (ms since the epoch, whole seconds) that was asked for
// when LivedMs was `askedAtLived`. While a wait runs, the first one is kept to measure against;
// a later one adds to LivedMs whatever it shows to have gone by that the lived clock missed (the
// machine was off), at once. A reading earlier than the kept one is ignored. Returns the time
// added.
int64_t TakeTrustedTime(state::State& s, int64_t trusted, int64_t askedAtLived);

// Whether a typed password is checked at all now, or refused with kTryLater unchecked.
bool PasswordCheckAllowed(const state::State& s);
// Counts a checked password: a right one clears the count; a wrong one adds one and, from the
// kFreeWrongPasswords-th on, sets the lived time before which no password is checked (1 s, then
// twice as long after each further wrong one, up to kLongestRetryWaitMs).
void CountPasswordCheck(state::State& s, bool right, int64_t now);
// Whole seconds until a password is checked again; 0 when it is now.
int64_t PasswordWaitSeconds(const state::State& s);

// PBKDF2-HMAC-SHA256 deriving one 32-byte block.
Result<std::vector<uint8_t>> pbkdf2(std::string_view password, std::span<const uint8_t> salt,
                                    uint32_t iterations);

}  // namespace keldrin::unlock
