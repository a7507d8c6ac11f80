/*
 * Turns the bytes of a request head into a Request with its body length, and a Response into
 * bytes. ParseRequestHead takes lines off the front of one view, the request line first and then
 * header fields up to the blank line, and gives up at the first fault. Faults carry the HTTP
 * status to answer, which the server passes to StatusResponse and EncodeResponse. Nothing is kept
 * between calls, and finding the head's end and reading the body are left to the server.
 */
#include "internal/utils/httpserver/message.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/text.hpp"
#include "internal/utils/httpstatus/reason.hpp"

namespace kestovan::httpserver {
namespace {

// The error's kind matters as much as its code: the server answers an HttpStatusError and closes
// without a word on other errors.
Error BadRequest(std::string why) { return HttpStatusError(std::move(why), 400); }

bool IsTokenChar(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSymbols.find(c) != std::string_view::npos;
}

// The check for empty is needed because all_of holds for an empty range.
bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// Without the cast, bytes from 0x80 up would be negative where char is signed and count as
// controls, refusing UTF-8 in header values.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The next line of `rest`, without its line end (LF, or CR LF), and `rest` after it.
std::string_view TakeLine(std::string_view& rest) {
  // Without a line feed, find gives npos and the whole rest is the line. An empty rest gives an
  // empty line, which also ends the header loop.
  const size_t end = std::min(rest.find('\n'), rest.size());
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  // Takes off one CR at most. A second one stays in the line, where the header and version checks
  // refuse it.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The path of an origin-form target ("/a%20b?x=1" gives "/a b").
Result<std::string> TargetPath(std::string_view target) {
  if (!target.starts_with('/') ||
      std::ranges::any_of(target, [](char c) { return c == ' ' || c == '#' || IsControl(c); })) {
    return Fail(BadRequest("malformed request target"));
  }
  // The query is cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives "/a?b".
  target = target.substr(0, target.find('?'));
  std::string path;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    const int byte = text::EscapedByteAt(target, i);
    if (byte < 0) return Fail(BadRequest("malformed escape in request target"));
    path += static_cast<char>(byte);
    // With the loop's own step this passes the three characters of "%XX".
    i += 2;
  }
  return path;
}

Result<Request> ParseRequestLine(std::string_view line) {
  const size_t methodEnd = line.find(' ');
  // With no blank at all, methodEnd + 1 wraps round to 0 and the second search fails too, so the
  // check below catches both.
  const size_t targetEnd = line.find(' ', methodEnd + 1);
  if (methodEnd == std::string_view::npos || targetEnd == std::string_view::npos) {
    return Fail(BadRequest("malformed request line"));
  }
  const std::string_view method = line.substr(0, methodEnd);
  // Takes everything after the second blank, so a surplus part spoils the version: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1" and is refused.
  const std::string_view version = line.substr(targetEnd + 1);
  if (!IsToken(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Fail(BadRequest("malformed request line"));
  }
  auto path = TargetPath(line.substr(methodEnd + 1, targetEnd - methodEnd - 1));
  if (!path) return Fail(path.error());
  return Request{.method = std::string(method), .path = std::move(*path)};
}

// Accepts plain digits alone; a sign, an inner blank or a list such as "5, 5" gives nullopt, which
// the caller answers with 400.
std::optional<size_t> ParseContentLength(std::string_view value) {
  size_t length = 0;
  // 18 digits cannot overflow, and no body of ours comes near them.
  if (value.empty() || value.size() > 18 ||
      !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::from_chars(value.data(), value.data() + value.size(), length);
  return length;
}

}  // namespace

Result<RequestHead> ParseRequestHead(std::string_view head) {
  auto request = ParseRequestLine(TakeLine(head));
  if (!request) return Fail(request.error());
  RequestHead parsed{.request = std::move(*request)};
  std::optional<size_t> contentLength;
  for (std::string_view line = TakeLine(head); !line.empty(); line = TakeLine(head)) {
    // The name reaches right up to the colon, so "Host : h" is refused: the blank is not a token
    // character.
    const size_t colon = line.find(':');
    // A line that starts with white space continues the previous one (obsolete folding), which
    // the standard lets a server refuse.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
        std::ranges::any_of(line.substr(colon + 1),
                            [](char c) { return c != '\t' && IsControl(c); })) {
      return Fail(BadRequest("malformed header field"));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::TrimSpace(line.substr(colon + 1));
    // Refused whatever its value, since such a body marks its own end and SkipBody, which counts
    // bytes, could not find it.
    if (text::EqualFold(name, "Transfer-Encoding")) {
      return Fail(HttpStatusError("transfer codings are not supported", 501));
    }
    if (text::EqualFold(name, "Content-Length")) {
      const std::optional<size_t> length = ParseContentLength(value);
      // Two different lengths leave the end of the body unknown.
      if (!length || (contentLength && *contentLength != *length)) {
        return Fail(BadRequest("malformed Content-Length"));
      }
      contentLength = length;
    }
    // Content-Length is kept among the headers too, and a repeated field gets an entry each time.
    parsed.request.headers.emplace_back(name, value);
  }
  // A head without a length announces no body.
  parsed.contentLength = contentLength.value_or(0);
  return parsed;
}

std::string EncodeResponse(const Response& response, bool withBody) {
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                  httpstatus::StandardReason(response.status));
  if (!response.contentType.empty()) {
    bytes += fmt::format("Content-Type: {}\r\n", response.contentType);
  }
  // The length is that of the full body even when withBody is false, so HEAD reports the size that
  // GET would send.
  bytes += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  if (withBody) bytes += response.body;
  return bytes;
}

Response StatusResponse(int status) {
  return Response{.status = status,
                  .contentType = "text/plain; charset=utf-8",
                  .body = fmt::format("{} {}\n", status, httpstatus::StandardReason(status))};
}

}  // namespace kestovan::httpserver
