// Errors are values: an Error holds the message text and is empty on success. Both it and Result
// must be looked at: dropping one is a compile error, so a failure is never lost by accident
// (write `(void)` and say why where dropping one is right).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace keldrin {

// The failures a caller acts on rather than only reports. Told by a code, so that a message's
// wording can change without changing what the caller does.
enum class ErrorCode : uint8_t {
  kNone,           // a failure to report, nothing more
  kWrongPassword,  // the typed password is not the one set
  kNeedPassword,   // the step loosens protection: the password or a finished wait
  kTryLater,       // too many wrong passwords: none is checked for a while
  kNeverBlocked,   // the site is one that is never blocked
  kBuiltIn,        // the site is on the built-in list already
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  bool ok() const { return message_.empty(); }
  // True when this is a failure, so that `if (Error err = f()) return err;` reads naturally.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  // Whether this is the failure `code` names.
  bool Is(ErrorCode code) const { return !ok() && code_ == code; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
};

// A value or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other)  // NOLINT: implicit, as the base's own results are
      : std::expected<T, Error>(std::move(other)) {}
  // A failure passed on: `if (!r) return r.error();`.
  Result(Error err)  // NOLINT: implicit, as std::unexpected is
      : std::expected<T, Error>(std::unexpect, std::move(err)) {}

  // Compared as the expected values they are (the base's comparison with any other type would
  // otherwise take a Result for a value).
  template <typename U>
  requires std::same_as<U, Result>
  friend bool operator==(const Result& a, const U& b) {
    return static_cast<const std::expected<T, Error>&>(a) ==
           static_cast<const std::expected<T, Error>&>(b);
  }
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace keldrin
