// tests/support/fake_orchestrator/fake_orchestrator.hpp
//
// A stand-in for the orchestrator: an HTTP/1.1 server on 127.0.0.1 that the REST client, the
// event-stream client and the role workers are tested against, and that `fake-orchestrator`
// runs on its own for a local demo.
//
// It sees the wire exactly as the client wrote it. Every request is recorded as received:
// method, raw request target (no percent-decoding, so "%2F" stays "%2F"), headers in arrival
// order under their original names with empty values kept, and the body bytes (after removing
// chunked framing when the client sent one). Connections are kept alive between requests, as
// libcurl expects.
//
// It answers from scripts. A route is a method plus a target; a request picks the route whose
// target equals its raw target, else the one that equals its raw path (the target before "?"),
// else the default script (404 Not Found). A script is a queue of replies: the first request
// gets the first reply, and the last reply repeats for ever. A reply chooses its status line
// ("299 Whatever" is fine), content type (or none), body, extra headers (a Location for a
// redirect), a delay, a hang (no answer until ReleaseHung() or Stop()) or a dropped connection.
//
// Event streams are GET routes answered with 200 and a body that never ends on its own: each
// piece a test pushes (raw bytes, usually one line with its own "\n" or "\r\n") is written to
// the newest open connection of the stream, or kept for the next connection when none is open.
// A stream can also replay fixed pieces to every new connection, end each connection after N
// pieces, be closed (cleanly or cut) by the test, or refuse connections with any reply.
//
// Thread-safe: every operation may be called from any thread while clients are connected.
// Stop() (also run by the destructor) closes every connection and joins every thread; hung
// replies and open streams end there.
//
// Desired-state files, read by the standalone program (ApplyStateFile), are JSON:
//   {
//     "streams": {                              // stream path -> pieces sent to each connection
//       "/services/subscribe": [
//         {"services": []},                     // a JSON value: sent as "data: <compact JSON>\n"
//         ": a comment line"                    // a text: sent as is, plus "\n"
//       ]
//     },
//     "routes": {                               // "METHOD target" -> one reply or a queue
//       "PUT /services/status": {"status": "204 No Content"},
//       "GET /v1/config/publicIps": {"body": {"ipv4": "203.0.113.7"}},
//       "POST /secrets": [{"status": "503 Service Unavailable"}, {"body": "ok",
//                         "contentType": "text/plain"}]
//     },
//     "default": {"status": "404 Not Found"}    // optional; one reply or a queue
//   }
// A reply object takes "status" (default "200 OK"), "contentType" (default "application/json"
// when "body" is a JSON object or list, none otherwise), "body" (a text is sent as is, any
// other JSON value compact), "headers" (an object of extra headers, e.g. {"Location": "/x"}),
// "delayMs", "hang" and "drop". Unknown keys are refused, so a typo does not pass silently.
// A sample lives in tests/support/fake_orchestrator/samples/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::fake {

struct Header {
  std::string name;   // as the client spelled it
  std::string value;  // without the blanks around it; may be empty
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;
  std::string target;   // the raw request target: path and query, not decoded
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;
  std::string body;
  uint64_t connection = 0;  // which TCP connection carried it (1 for the first accepted)

  // The target before any "?".
  std::string_view Path() const;
  // The value of the first header with this name (case-insensitive), or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value sent under this name (case-insensitive), in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
};

// Start from a named constructor and set fields on it (`Reply r = Reply::Json("{}");
// r.delay = 50ms;`): designated initializers that skip members warn under -Wextra on g++ 12.
struct Reply {
  std::string status = "200 OK";            // code and reason phrase, as on the status line
  std::optional<std::string> content_type;  // no Content-Type header when absent
  std::string body;
  std::vector<Header> headers;         // extra headers, after Content-Type
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;  // answer only after ReleaseHung(); the connection closes at Stop()
  bool drop = false;  // close the connection without answering

  static Reply Json(std::string body, std::string status = "200 OK");
  static Reply Text(std::string body, std::string status = "200 OK");  // text/plain
  static Reply Status(std::string status);                             // no body
  static Reply Redirect(std::string location, std::string status = "302 Found");
  static Reply Hang();
  static Reply Drop();
};

enum class Framing {
  kChunked,  // Transfer-Encoding: chunked; one chunk per piece; a clean end sends "0\r\n\r\n"
  kClose,    // no length: the body ends when the connection closes
};

struct StreamOptions {
  Framing framing = Framing::kChunked;
  std::optional<std::string> content_type = "text/event-stream";
  std::vector<std::string> on_connect;  // pieces written first on every new connection
  // End each connection cleanly once this many pieces (on_connect ones included) went out.
  size_t close_after = std::numeric_limits<size_t>::max();
};

class FakeOrchestrator;

// A handle to one event-stream route; cheap to copy; valid while its fake lives.
class Stream {
 public:
  // Queues `bytes` for the newest open connection (or the next one). Written exactly as
  // given, as one chunk when chunked; an empty piece is skipped (it would end a chunked body).
  void Push(std::string bytes);
  // Ends the newest open connection: `clean` ends the body properly (the final chunk, or the
  // close that delimits it); otherwise the socket is shut mid-body, which the client sees as a
  // read error. Pieces still queued stay for the next connection.
  void Close(bool clean = true);
  // The next `count` connections are answered with `reply` instead of the stream.
  void Refuse(Reply reply, size_t count = std::numeric_limits<size_t>::max());
  // Serves the stream again to every following connection.
  void Accept();

  // Requests received on this route so far, refused ones included.
  size_t Connections() const;
  // Blocks until Connections() >= n; false when `timeout` passed first.
  bool WaitForConnections(size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True while a connection is being served (one that the client closed counts until the fake
  // notices, within a few milliseconds).
  bool Open() const;
  // Blocks until no connection is being served (the client hung up, or the stream ended it);
  // false when `timeout` passed first.
  bool WaitUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks until every queued piece was written; false when `timeout` passed first.
  bool WaitUntilDrained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class FakeOrchestrator;
  struct State;
  Stream(FakeOrchestrator* fake, std::shared_ptr<State> state)
      : fake_(fake), state_(std::move(state)) {}
  FakeOrchestrator* fake_;
  std::shared_ptr<State> state_;
};

class FakeOrchestrator {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port) and starts serving.
  static Result<std::unique_ptr<FakeOrchestrator>> Start(uint16_t port = 0);
  ~FakeOrchestrator();
  FakeOrchestrator(const FakeOrchestrator&) = delete;
  FakeOrchestrator& operator=(const FakeOrchestrator&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>", the orchestrator URL to configure

  // Scripts. Setting a route again replaces its script and restarts its queue.
  void Route(std::string method, std::string target, std::vector<Reply> script);
  void Route(std::string method, std::string target, Reply reply) {
    Route(std::move(method), std::move(target), std::vector<Reply>{std::move(reply)});
  }
  void SetDefault(std::vector<Reply> script);
  // Lets the hung replies to every request recorded so far go out (a request seen through
  // Requests() or WaitForRequests() before this call is always released).
  void ReleaseHung();

  // Serves GET requests for `target` (matched like a route, ahead of routes) as an event
  // stream. Adding the same target again returns the existing stream, options unchanged.
  Stream AddStream(std::string target, StreamOptions options = {});

  // Every request so far, in arrival order.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Blocks until at least `n` requests arrived; false when `timeout` passed first.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Called for each request once it is recorded, on the connection's thread.
  void OnRequest(std::function<void(const Request&)> observer);
  // TCP connections accepted so far.
  size_t TcpConnections() const;

  // Closes the listener and every connection, and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit FakeOrchestrator(std::unique_ptr<Impl> impl, uint16_t port);
  friend class Stream;
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

// One log line for `request`: method, target, headers and body, on one line (texts quoted with
// escapes). The value of every header whose name contains "token" or "signature" (any case)
// is shown as "****", unless it is empty (which tells a reader that the header went out empty).
std::string LogLine(const Request& request);

// Applies a desired-state file (format above) to `fake`. Fails, naming the file and the
// problem, when the file cannot be read or does not follow the format.
Result<void> ApplyStateFile(FakeOrchestrator& fake, const std::string& path);

}  // namespace kestovan::fake
