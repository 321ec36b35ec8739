// The crypto seam on OpenSSL 3.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "os/crypto.h"

namespace keldrin::os {
namespace {

// OpenSSL keeps its reasons on a per-thread queue; take the newest and clear the rest so that a
// later failure is not reported with a stale reason.
Error opensslError(const char* what) {
  unsigned long code = ERR_peek_last_error();
  std::string message = what;
  // Zero means the queue was empty, so the message is then just `what`, such as "sha256".
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // The `_n` call cuts a long reason to fit `text` and still ends it with a NUL, so it can be
    // appended as a C string.
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Error(std::move(message));
}

}  // namespace

Result<Digest> Sha256(std::span<const uint8_t> data) {
  Digest digest{};
  unsigned int size = 0;
  // OpenSSL reports in `size` how many bytes it wrote; a count other than the digest's full length
  // counts as failure too, so no partly filled digest is returned.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::unexpected(opensslError("sha256"));
  }
  return digest;
}

Result<std::vector<uint8_t>> Pbkdf2HmacSha256(std::string_view password,
                                              std::span<const uint8_t> salt, uint32_t iterations,
                                              size_t length) {
  // OpenSSL takes these as int, so the check must come before the casts below: a length of
  // 2147483648 would turn negative. It also precedes the allocation of `key`.
  if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX || length > INT_MAX) {
    return Fail("pbkdf2: argument out of range");
  }
  std::vector<uint8_t> key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), key.data()) != 1) {
    return std::unexpected(opensslError("pbkdf2"));
  }
  return key;
}

Result<std::vector<uint8_t>> RandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  if (count > INT_MAX) return Fail("random: count out of range");
  // A count of zero skips OpenSSL and gives an empty vector, which is a success.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    return std::unexpected(opensslError("random"));
  }
  return bytes;
}

}  // namespace keldrin::os
