// Hashing, key derivation and random bytes from the platform's own crypto library
// (OpenSSL on Linux, CNG on Windows). All functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keldrin::os {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of the bytes.
Result<Digest> Sha256(std::span<const uint8_t> data);
inline Result<Digest> Sha256(std::string_view data) {
  return Sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// PBKDF2 with HMAC-SHA-256 (RFC 8018) deriving `length` bytes. The password's bytes are the
// HMAC key as they are; iterations must be at least 1.
Result<std::vector<uint8_t>> Pbkdf2HmacSha256(std::string_view password,
                                              std::span<const uint8_t> salt, uint32_t iterations,
                                              size_t length);

// `count` bytes from the system's cryptographic random source.
Result<std::vector<uint8_t>> RandomBytes(size_t count);

}  // namespace keldrin::os
