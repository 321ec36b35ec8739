// Errors are values: an Error holds the message text and is empty on success. Both it and Result
// must be looked at: dropping one is a compile error, so a failure is never lost by accident
// (write `(void)` and say why where dropping one is right).
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace keldrin {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  bool ok() const { return message_.empty(); }
  // True when this is a failure, so that `if (Error err = f()) return err;` reads naturally.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// A value or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other)  // NOLINT: implicit, as the base's own results are
      : std::expected<T, Error>(std::move(other)) {}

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

}  // namespace keldrin
