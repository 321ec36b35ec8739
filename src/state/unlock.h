// The password and the 24-hour waiting period that guard every loosening step. Plain functions
// on the record: they neither lock nor save; the caller holds the App's lock for the whole call.
#pragma once

#include <cstdint>
#include <span>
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

bool HasPassword(const state::State& s);
bool Verify(const state::State& s, std::string_view password);
Error SetPassword(state::State& s, std::string_view oldPassword, std::string_view newPassword);
Error RemovePassword(state::State& s, std::string_view password, int64_t now);
void StartWait(state::State& s, int64_t now);
void CancelWait(state::State& s);
bool Waiting(state::State& s, int64_t now);
bool WaitDone(state::State& s, int64_t now);
int64_t WaitMinutesLeft(state::State& s, int64_t now);
void TurnOn(state::State& s);
Error TurnOff(state::State& s, std::string_view password, int64_t now);
bool CanLoosen(state::State& s, std::string_view password, int64_t now);
bool UninstallAllowed(const state::State& s);

// PBKDF2-HMAC-SHA256 deriving one 32-byte block.
Result<std::vector<uint8_t>> pbkdf2(std::string_view password, std::span<const uint8_t> salt,
                                    uint32_t iterations);

}  // namespace keldrin::unlock
