// internal/orchestrator/sse_client.hpp
//
// The subscriber of the orchestrator's event streams: one long GET per stream whose body is
// a sequence of lines; every line that begins with "data: " is one payload, handed to the
// subscription's handler on the listener's own task. ListenWithContext reconnects for ever
// (one connection lives at most TimeoutSeconds, then a pause of SleepSeconds follows every
// end or failure) and returns only when the caller's context ends.
//
// Requests carry X-Environment-Group-Uuid, X-Instance-Uuid, X-Signature and X-Jwt-Token (the
// token store's value, read anew at each attempt), each only when not empty, and nothing
// else of the worker's own. Lines end at "\n" (a "\r" before it is dropped) and may be up to
// 1 MiB long; a longer line is a read error. A line cut by a read error or by the end of
// the connection's life is never delivered; a last unterminated line at a clean end is.
//
// The handler blocks the stream while it runs, and its time counts against the connection's
// life. A handler that throws never ends the subscription: the failure is logged ("SSE event
// handler failed: ..."), the connection is closed and the next cycle follows the pause. An
// SSEClient holds only its two settings and may serve several subscriptions at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"

namespace kestovan::orchestrator {

// The payload (the line without "data: ") and whether it is the first payload of this
// subscription (true once, never again after a reconnection).
using SSEEventHandler = std::function<void(const std::string& payload, bool firstEvent)>;

struct SSEClient {
  using Seconds = std::chrono::duration<double>;
  Seconds TimeoutSeconds{30};  // life of one connection
  Seconds SleepSeconds{10};    // pause after every connection end or failure

  // Follows the stream at `path` (relative to the orchestrator URL; one leading "/" is
  // ignored) until `ctx` ends.
  void ListenWithContext(const Context& ctx, std::string_view path,
                         const SSEEventHandler& handler) const;
};

}  // namespace kestovan::orchestrator
