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
Error SetPassword(state::State& s, const Proof& old, const Result<Secret>& fresh);
Error RemovePassword(state::State& s, const Proof& proof, int64_t now);
void StartWait(state::State& s, int64_t now);
void CancelWait(state::State& s);
bool Waiting(state::State& s, int64_t now);
bool WaitDone(state::State& s, int64_t now);
int64_t WaitMinutesLeft(state::State& s, int64_t now);
void TurnOn(state::State& s);
Error TurnOff(state::State& s, const Proof& proof, int64_t now);
bool CanLoosen(state::State& s, const Proof& proof, int64_t now);
// The guard: protection is on, a password is set and no finished wait stands in for it. While
// it holds, nothing may switch Keldrin off: uninstalling is refused, and the service refuses a
// stop by hand. Every place that decides so asks this one function.
bool Guarded(state::State& s, int64_t now);

// Whether a typed password is checked at all now, or refused with kTryLater unchecked.
bool PasswordCheckAllowed(const state::State& s, int64_t now);
// Counts a checked password: a right one clears the count; a wrong one adds one and, from the
// kFreeWrongPasswords-th on, sets the time before which no password is checked (1 s, then twice
// as long after each further wrong one, up to kLongestRetryWaitMs).
void CountPasswordCheck(state::State& s, bool right, int64_t now);
// Whole seconds until a password is checked again; 0 when it is now.
int64_t PasswordWaitSeconds(const state::State& s, int64_t now);

// PBKDF2-HMAC-SHA256 deriving one 32-byte block.
Result<std::vector<uint8_t>> pbkdf2(std::string_view password, std::span<const uint8_t> salt,
                                    uint32_t iterations);

}  // namespace keldrin::unlock
