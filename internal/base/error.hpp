// internal/base/error.hpp
//
// Errors as values. An `Error` carries the message made where the failure happened and,
// optionally, the error it wraps (its cause), so callers can add context while a test or a
// caller can still ask whether a given failure lies underneath (`Is`). `Result<T>` is the
// return type of every operation that can fail; nothing is thrown across module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestovan {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // `message` is the full text (it usually already quotes the cause's text, as "%w" does).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the same message as `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Makes an error from a fmt format: Errorf("failed to start backup: {}", reason).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` ("%w"): the new message is `context` + ": " + the cause's message.
Error Wrap(std::string_view context, Error cause);

// Shorthand for returning a failure from a Result-returning function.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace kestovan

template <>
struct fmt::formatter<kestovan::Error> : fmt::formatter<std::string_view> {
  auto format(const kestovan::Error& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
