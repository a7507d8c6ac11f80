/*
 * Walks an error's chain of causes from the outside inward to tell what kind of failure lies
 * underneath.
 */
#include "internal/base/error.hpp"

namespace kestovan {

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

bool Error::Is(const Error& target) const {
  // Wrapping errors are unclassified with code 0, so without this test such a target would match
  // nearly any wrapped error.
  if (target.kind_ == ErrorKind::kUnclassified) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == target.kind_ && e->code_ == target.code_) return true;
  }
  return false;
}

int Error::HttpStatus() const {
  const Error* answer = Find(ErrorKind::kHttpStatus);
  return answer ? answer->code_ : 0;
}

bool Error::IsNotFound() const { return Is(ErrorKind::kNotFound) || HttpStatus() == 404; }

Error Wrap(std::string_view context, Error cause) {
  // The text must be built before `cause` is moved from.
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

}  // namespace kestovan
