// Errors are values: an Error holds the message text and is empty on success.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace keldrin {

class Error {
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

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace keldrin
