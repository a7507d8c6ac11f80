/*
 * Appends a request head in wire order, but only after all its checks have passed, so a refused
 * request leaves `out` as it was. One pass over the headers validates them, adds up the room they
 * need and notes whether the caller brought its own Host or Authorization. Those two flags then
 * decide which lines are generated before the caller's own headers.
 */
#include "internal/utils/http/request_writer.hpp"

#include <cctype>

#include "internal/base/base64.hpp"
#include "internal/base/text.hpp"

namespace kestovan::http {
namespace {

bool FramesSafely(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidName(std::string_view name) {
  return !name.empty() && FramesSafely(name) && name.find_first_of(":; \t") == std::string::npos;
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += "\r\n";
}

}  // namespace

Result<> WriteRequestHead(const RequestHead& head, std::string& out) {
  if (!ValidMethod(head.method)) return Failf("invalid method {}", text::Quote(head.method));
  bool own_host = false, own_authorization = false;
  size_t size = head.method.size() + head.target.size() + head.host.size() + 64;
  for (const Header& header : head.headers) {
    if (!ValidName(header.name) || !FramesSafely(header.value)) {
      return Failf("invalid header name or value for {}", text::Quote(header.name));
    }
    own_host |= text::EqualFold(header.name, "Host");
    own_authorization |= text::EqualFold(header.name, "Authorization");
    // The 4 extra bytes are the ": " and the CRLF that AppendHeader puts around each pair.
    size += header.name.size() + header.value.size() + 4;
  }
  out.reserve(out.size() + size);
  out += head.method;
  out += ' ';
  out += head.target;
  out += " HTTP/1.1\r\n";
  if (!own_host) AppendHeader(out, "Host", head.host);
  if (head.credentials && !own_authorization) {
    AppendHeader(out, "Authorization", "Basic " + base64::EncodeStd(*head.credentials));
  }
  for (const Header& header : head.headers) AppendHeader(out, header.name, header.value);
  // This tests presence, not value: a length of 0 still writes "Content-Length: 0".
  if (head.content_length)
    AppendHeader(out, "Content-Length", std::to_string(*head.content_length));
  out += "\r\n";
  return {};
}

}  // namespace kestovan::http
