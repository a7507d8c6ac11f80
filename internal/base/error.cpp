#include "internal/base/error.hpp"

namespace kestovan {

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_ == target.message_) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

}  // namespace kestovan
