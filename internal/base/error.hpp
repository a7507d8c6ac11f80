// internal/base/error.hpp
//
// Errors as values. An `Error` carries the message made where the failure happened, an
// optional kind and code saying what went wrong in a form code can decide on (an HTTP status,
// an errno, not found, a time-out, a cancellation), and optionally the error it wraps (its
// cause), so callers can add context while code further up still asks what lies underneath
// (`Is`, `HttpStatus`, `IsNotFound`). The message is for people: nothing decides on it.
// `Result<T>` is the return type of every operation that can fail; nothing is thrown across
// module boundaries.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestovan {

enum class ErrorKind {
  kUnclassified,  // known only by its message
  kHttpStatus,    // a peer answered with a failure status; code() is the status
  kErrno,         // a system call failed; code() is its errno
  kNotFound,      // what was asked for does not exist
  kTimeout,       // a deadline or time limit passed
  kCanceled,      // the work was cancelled
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnclassified, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}
  // `message` is the full text (it usually already quotes the cause's text, as "%w" does).
  // The new error is unclassified itself; the cause keeps its kind.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The first error of `kind` along the chain (this error, then the errors it wraps), or
  // nullptr.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  // True when this error or one it wraps has the kind and code of `target` (a classified
  // error such as Context::Canceled()); an unclassified target matches nothing.
  bool Is(const Error& target) const;
  // The HTTP status along the chain, or 0 when no peer's answer lies underneath.
  int HttpStatus() const;
  // What was asked for does not exist: a kNotFound error or a 404 answer along the chain.
  bool IsNotFound() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnclassified;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Makes an error from a fmt format: Errorf("failed to start backup: {}", reason).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A peer's failure answer: `message` as text, `status` as the code.
inline Error HttpStatusError(std::string message, int status) {
  return Error(std::move(message), ErrorKind::kHttpStatus, status);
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
