// internal/utils/http/request_writer.hpp
//
// The head of an HTTP/1.1 request as the client sends it: the request line, Host, Basic
// authorisation for credentials the URL carried, the caller's headers in order exactly as given
// (an empty value as "Name:", duplicates kept), Content-Length when a body follows, and the
// blank line. Nothing else: no User-Agent, Accept or Expect of the client's own. A caller's own
// Host or Authorization header takes the place of the one the client would write. A method, name
// or value that would break the framing (CR, LF or NUL anywhere; a name that is empty or holds
// ":", ";" or a blank) is refused, and the error names the header but never its value.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::http {

struct RequestHead {
  std::string_view method;
  std::string_view target;  // the path and query
  std::string_view host;    // the Host header's value
  const Headers& headers;
  std::optional<std::string> credentials{};  // decoded "user:password", sent as Basic
  std::optional<uint64_t> content_length{};
};

// Appends the request head to `out`.
Result<> WriteRequestHead(const RequestHead& head, std::string& out);

}  // namespace kestovan::http
