#include "internal/orchestrator/base_url.hpp"

#include <charconv>

namespace kestovan::orchestrator {
namespace {

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// "host" or "[v6]"; what follows it is left in `rest`.
bool TakeHost(std::string_view& rest) {
  size_t end = 0;
  if (rest.starts_with('[')) {
    end = rest.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : rest.substr(1, end - 1)) {
      if (!IsIpv6Char(c)) return false;
    }
    ++end;
  } else {
    while (end < rest.size() && IsHostNameChar(rest[end])) ++end;
    if (end == 0) return false;
  }
  rest.remove_prefix(end);
  return true;
}

bool IsPort(std::string_view digits) {
  unsigned port = 0;
  auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !digits.empty() && error == std::errc() && stop == digits.data() + digits.size() &&
         port >= 1 && port <= 65535;
}

Error Refused(std::string_view why) {
  return Errorf("invalid orchestrator URL: {}; expected http://host[:port] or https://host[:port]",
                why);
}

}  // namespace

Result<> CheckOrchestratorUrl(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail(Refused("the scheme must be http or https"));
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Refused("user information (user:password@) is not allowed"));
  }
  if (authority.size() != rest.size()) {
    return Fail(Refused("a path, query or fragment is not allowed (not even a final \"/\")"));
  }
  if (!TakeHost(rest) || !(rest.empty() || rest.starts_with(':'))) {
    return Fail(Refused("the host is missing or not a valid host name"));
  }
  if (!rest.empty() && !IsPort(rest.substr(1))) {
    return Fail(Refused("the port must be a number from 1 to 65535"));
  }
  return {};
}

}  // namespace kestovan::orchestrator
