// The crypto seam on CNG (bcrypt.dll), which every supported Windows has.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <string>

#include "os/crypto.h"

namespace keldrin::os {
namespace {

// Closes the algorithm provider on every way out.
class Algorithm {
 public:
  Algorithm() = default;
  // A copy would close the same handle a second time.
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  // Call it once per object: a second success would overwrite the handle, and the destructor
  // closes only the last one.
  NTSTATUS Open(const wchar_t* id, ULONG flags) {
    return BCryptOpenAlgorithmProvider(&handle_, id, nullptr, flags);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

Error ntError(const char* what, NTSTATUS status) {
  char text[64];
  // NTSTATUS is a signed long, so the cast fits %lx: status 0xC000000D under "sha256" reads
  // "sha256: NTSTATUS 0xc000000d". Text beyond 63 characters is cut off.
  std::snprintf(text, sizeof text, "%s: NTSTATUS 0x%08lx", what,
                static_cast<unsigned long>(status));
  return Error(text);
}

// CNG takes non-const buffers for input it does not change.
PUCHAR bytes(const void* p) { return static_cast<PUCHAR>(const_cast<void*>(p)); }

}  // namespace

Result<Digest> Sha256(std::span<const uint8_t> data) {
  // CNG counts in 32 bits: without this check the cast below would turn 4 GiB + 1 byte into 1 and
  // hash only that byte.
  if (data.size() > ULONG_MAX) return Fail("sha256: input too large");
  Algorithm alg;
  if (NTSTATUS st = alg.Open(BCRYPT_SHA256_ALGORITHM, 0); !BCRYPT_SUCCESS(st)) {
    return std::unexpected(ntError("sha256", st));
  }
  Digest digest{};
  // Hashes in one call; the null, 0 pair is the HMAC secret, which a plain hash has none of.
  NTSTATUS st = BCryptHash(alg.get(), nullptr, 0, bytes(data.data()),
                           static_cast<ULONG>(data.size()), digest.data(), digest.size());
  if (!BCRYPT_SUCCESS(st)) return std::unexpected(ntError("sha256", st));
  return digest;
}

Result<std::vector<uint8_t>> Pbkdf2HmacSha256(std::string_view password,
                                              std::span<const uint8_t> salt, uint32_t iterations,
                                              size_t length) {
  // Refuses zero rounds and any size that the ULONG casts below would shorten.
  if (iterations == 0 || password.size() > ULONG_MAX || salt.size() > ULONG_MAX ||
      length > ULONG_MAX) {
    return Fail("pbkdf2: argument out of range");
  }
  Algorithm prf;
  // PBKDF2 runs on a keyed hash, so the provider must be opened with the HMAC flag, unlike in
  // Sha256.
  if (NTSTATUS st = prf.Open(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
      !BCRYPT_SUCCESS(st)) {
    return std::unexpected(ntError("pbkdf2", st));
  }
  std::vector<uint8_t> key(length);
  NTSTATUS st = BCryptDeriveKeyPBKDF2(
      prf.get(), bytes(password.data()), static_cast<ULONG>(password.size()), bytes(salt.data()),
      static_cast<ULONG>(salt.size()), iterations, key.data(), static_cast<ULONG>(length), 0);
  if (!BCRYPT_SUCCESS(st)) return std::unexpected(ntError("pbkdf2", st));
  return key;
}

Result<std::vector<uint8_t>> RandomBytes(size_t count) {
  if (count > ULONG_MAX) return Fail("random: count out of range");
  std::vector<uint8_t> out(count);
  // An empty vector's data() may be null, so nothing is asked of CNG.
  if (count == 0) return out;
  // The flag selects the system's generator and requires the null handle, so no Algorithm is
  // opened here.
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(count),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) return std::unexpected(ntError("random", st));
  return out;
}

}  // namespace keldrin::os
