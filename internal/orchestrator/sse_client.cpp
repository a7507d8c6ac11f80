/*
 * Keeps an event stream open until the caller's context ends, connecting again after a fixed wait
 * when a connection fails, is refused or closes. ListenWithContext gives each connection its own
 * LineReader, which joins body pieces into lines and passes the data lines to the handler. What
 * the reader recorded then tells the loop why reading stopped. The first-event flag outlives the
 * connections, which share it by reference.
 */
#include "internal/orchestrator/sse_client.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::orchestrator {
namespace {

constexpr size_t kMaxLine = 1024 * 1024;

// One leading slash is dropped, so "/a/b" and "a/b" give the same URL.
std::string StreamUrl(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", GetOrchestratorUrl(), path);
}

// Built anew for each connection, so a token replaced by SetJWT goes out with the next one. Empty
// values send no header.
http::Headers StreamHeaders() {
  http::Headers headers;
  auto add = [&](const char* name, std::string value) {
    if (!value.empty()) headers.push_back({name, std::move(value)});
  };
  add("X-Environment-Group-Uuid", GetEnvironmentGroupUuid());
  add("X-Instance-Uuid", GetInstanceUuid());
  add("X-Signature", GetSignature());
  add("X-Jwt-Token", GetJWT());
  return headers;
}

// Splits one connection's body into lines and hands the data lines on.
class LineReader {
 public:
  LineReader(const Context& caller, const SSEEventHandler& handler, bool& first)
      : caller_(caller), handler_(handler), first_(first) {}

  // False when reading must stop: the caller's context ended, or a line is too long.
  bool Feed(std::string_view piece) {
    // A line may be split over pieces: "da" followed by "ta: x\n" is handed on as one line.
    pending_.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!Line(std::string_view(pending_).substr(start, nl - start))) return false;
    }
    // Erased only after the loop, because the views given to Line point into this buffer. What
    // stays is the unfinished last line.
    pending_.erase(0, start);
    // The limit applies to the unfinished remainder, so a body without line ends cannot grow the
    // buffer without bound.
    if (pending_.size() >= kMaxLine) {
      too_long_ = true;
      return false;
    }
    return true;
  }

  // At a clean end of the body: the last line, even without its line end.
  void Finish() {
    if (!pending_.empty()) Line(pending_);
  }

  bool caller_ended() const { return caller_ended_; }
  bool too_long() const { return too_long_; }
  // What the handler threw, which ended this connection.
  const std::optional<std::string>& handler_failure() const { return handler_failure_; }

 private:
  // False stops the reading. The context is checked before each line, so lines still buffered when
  // the caller ends are not handed on.
  bool Line(std::string_view line) {
    if (caller_.Done()) {
      caller_ended_ = true;
      return false;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 6 && line.starts_with("data: ")) {
      // Cleared before the call, so an event whose handler throws still counts as the first.
      const bool first = std::exchange(first_, false);
      try {
        handler_(std::string(line.substr(6)), first);
      } catch (const std::exception& e) {
        handler_failure_ = e.what();
        return false;
      } catch (...) {
        handler_failure_ = "unknown exception";
        return false;
      }
    }
    return true;
  }

  const Context& caller_;
  const SSEEventHandler& handler_;
  bool& first_;
  std::string pending_;
  bool caller_ended_ = false;
  bool too_long_ = false;
  std::optional<std::string> handler_failure_;
};

}  // namespace

void SSEClient::ListenWithContext(const Context& ctx, std::string_view path,
                                  const SSEEventHandler& handler) const {
  const std::string url = StreamUrl(path);
  const auto sleep = std::chrono::duration_cast<Context::Clock::duration>(SleepSeconds);
  const auto timeout = std::chrono::duration_cast<Context::Clock::duration>(TimeoutSeconds);
  bool first = true;
  while (true) {
    if (auto err = ctx.Err()) {
      log::Printf("SSE client stopped: {}", *err);
      return;
    }
    log::Printf("Connecting to SSE endpoint: {}", url);
    auto [connection, release] = Context::WithTimeout(ctx, timeout);
    std::optional<http::Response> refused;
    bool connected = false;
    LineReader reader(ctx, handler, first);
    http::StreamCallbacks callbacks{
        .on_head =
            [&](const http::Response& head) {
              connected = true;
              if (head.status != 200) {
                // Copied, since the status is logged after DoStreaming has returned.
                refused = head;
                return false;
              }
              return true;
            },
        .on_body = [&](std::string_view piece) { return reader.Feed(piece); },
    };
    auto result =
        http::DoStreaming(connection, {.url = url, .headers = StreamHeaders()}, callbacks);
    // Taken before release(), so it tells whether the timeout or the caller had ended the
    // connection. In that case no read error is logged.
    const bool connection_live = !connection.Done();
    release();
    if (!connected) {
      log::Printf("Failed to connect to SSE endpoint: {}. Retrying in 10s...",
                  result ? Error("no answer") : result.error());
    } else if (refused) {
      log::Printf("Non-OK HTTP status: {}. Retrying in 10s...", refused->Status());
    } else if (reader.caller_ended()) {
      return;
    } else {
      if (reader.too_long()) {
        log::Printf("Error reading SSE stream: line longer than {} bytes", kMaxLine);
      } else if (!result && connection_live) {
        log::Printf("Error reading SSE stream: {}", result.error());
      } else if (result && !reader.handler_failure()) {
        // Reached only after a body that ended without error; after a broken read the remainder
        // could be half an event.
        reader.Finish();
        if (reader.caller_ended()) return;
      }
      // Checked after Finish, so a throw on the last line is logged too.
      if (reader.handler_failure()) {
        log::Printf("SSE event handler failed: {}", *reader.handler_failure());
      }
      log::Printf("SSE connection closed. Reconnecting in 10s...");
    }
    // The log texts above spell out 10s, so they must change together with SleepSeconds.
    if (!ctx.SleepFor(sleep)) return;
  }
}

}  // namespace kestovan::orchestrator
