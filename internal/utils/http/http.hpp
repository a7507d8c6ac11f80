// internal/utils/http/http.hpp
//
// The one HTTP client of the worker: orchestrator REST calls and event streams, the container
// engine's API over its unix socket, downloads, ACME. Every module sends its requests through
// Do or DoStreaming. The unary gRPC client (internal/utils/grpcclient) speaks HTTP/2 with
// trailers, which this client does not, through nghttp2 on a connection of its own.
//
// What goes on the wire is what the caller wrote: the headers in the given order (an empty
// value is sent as an empty header, duplicates stay), and no header of the client's own
// besides Host and Content-Length: no User-Agent, no Accept, no Accept-Encoding, no
// "Expect: 100-continue", no form Content-Type. HTTP/1.1 only, so every answer has a reason
// phrase. Paths are sent as given (no ".." folding). Only http and https are spoken; TLS peers
// are always verified. Request headers and bodies are never logged.
//
// Cancellation and time limits: a transfer ends when its Context ends (its error then wraps
// "context canceled" or "context deadline exceeded"), when `timeout` passes, or when the
// connection cannot be made within `connect_timeout`. Two process-wide settings, read once:
// ConnectTimeLimit() (KESTOVAN_CONNECT_TIMEOUT_SECONDS, default 10) applies to every request
// that sets no connect_timeout; RequestTimeLimit() (KESTOVAN_REQUEST_TIMEOUT_SECONDS, default
// 60) is what callers with short exchanges (every REST call) put in `timeout`, so that a hung
// peer never holds a task for ever. Long transfers (streams, downloads) choose their own.
//
// Each Request says which redirects this client follows. Idle connections are kept for reuse
// across calls, each used by one transfer at a time. User information in a URL is sent as Basic
// authorisation and shown in no error. No proxy is used. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace kestovan::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (compared without regard to case), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

enum class Redirects {
  kNone,        // every 3xx is returned as the answer
  kSameOrigin,  // follow only to the same scheme, host and port; others are returned as is
  kAnyHttp,     // follow to any http or https URL; another scheme is an error
};

// What Do keeps of an answer unless a Request says otherwise (32 MiB).
inline constexpr size_t kDefaultBodyLimit = 32u << 20;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as is with its Content-Length. Without one, PUT, POST and PATCH send
  // "Content-Length: 0" and other methods send no body.
  std::optional<std::string> body{};
  // When not negative, the body is read from this open file instead (all of it, from its
  // start, with its size as Content-Length), so that a large upload is never held in memory.
  // The caller keeps the file open for the call.
  int body_fd = -1;
  // Connect to this unix socket instead of the URL's host (the URL still gives Host and path).
  std::string unix_socket_path{};
  // Extra trust anchors (PEM file) for https peers, besides the system's.
  std::string ca_file{};
  // A client certificate and its private key (PEM files), presented to an https peer that
  // asks for one; both or neither.
  std::string cert_file{};
  std::string key_file{};
  // Do keeps at most this many body bytes: a longer answer fails while it is read, with
  // "answer body exceeds the limit of N bytes". Streaming callers bound what they keep.
  size_t body_limit = kDefaultBodyLimit;
  Redirects redirects = Redirects::kNone;
  int max_redirects = 10;  // more hops than this fail with "stopped after 10 redirects"
  // Limit of the whole exchange, redirects included; zero means only the Context's deadline.
  std::chrono::milliseconds timeout{0};
  // Unset: ConnectTimeLimit().
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // When set, a transfer that moves no body byte for this long fails (a stalled peer).
  std::optional<std::chrono::seconds> stall_timeout{};
};

struct Response {
  int status = 0;
  std::string reason{};  // the reason phrase of the final status line ("Not Found")
  Headers headers{};     // of the final answer, in order
  std::string body{};    // empty in streaming mode
  std::string url{};     // the URL that gave the final answer (after redirects)

  // "404 Not Found": the status line without its protocol version.
  std::string Status() const;
  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// Sends `request` and reads the whole answer. Any status is a success here; a failure is a
// transport failure, an ended Context or time limit, or a refused redirect. The error text
// names the method and the URL without its query ("Get \"http://h/p\": ...").
Result<Response> Do(const Context& ctx, const Request& request);

// Streaming mode: `on_head` gets the final answer's status and headers (body empty) before any
// body byte; `on_body` then gets the body piece by piece as it arrives. Either returning false
// stops the transfer, and the call then succeeds. A callback may block; the transfer waits.
// An error after on_head ran means the body was cut (read error, Context, time limit).
struct StreamCallbacks {
  std::function<bool(const Response& head)> on_head{};
  std::function<bool(std::string_view piece)> on_body{};
};
Result<Response> DoStreaming(const Context& ctx, const Request& request,
                             const StreamCallbacks& callbacks);

// Stores what `url` answers in the file at `path` (created or truncated, 0666 less the umask).
// Redirects to http and https URLs are followed. An answer outside 2xx is the error
// "bad status: <code and reason>" and nothing of its body is stored. A transfer that makes no
// progress for RequestTimeLimit() fails.
Result<> DownloadFile(const std::string& url, const std::string& path,
                      const Context& ctx = Context::Background());

// Escapes `s` as a URL query component (form encoding): ASCII letters, digits and "-", "_",
// ".", "~" stay, a blank becomes "+", every other byte "%XX" with upper-case hex digits. Used
// for path segments and query values built from outside values ("/" becomes "%2F").
std::string QueryEscape(std::string_view s);

// Process-wide limits (see above); invalid or non-positive values fall back to the defaults.
std::chrono::seconds RequestTimeLimit();
std::chrono::seconds ConnectTimeLimit();

}  // namespace kestovan::http
