// internal/utils/http/transfer.hpp
//
// One exchange of a call: a request to one URL and its answer, redirects being the caller's
// business. It takes a connection kept for the peer (connection_pool.hpp) or dials one: the
// request's unix socket, or the URL's host, under TLS for https (ALPN "http/1.1"). It writes the
// request, a small one in one write and a body from a file piece by piece from its start, and
// reads the answer as it arrives, handing its head and then its body to an AnswerReceiver.
// The connection goes back to the pool once the answer was read completely and neither side
// asked to close it. A request on a kept connection that fails before any byte of the answer
// came (its server had closed it meanwhile) is sent once more, on a new connection.
//
// CallLimits bound every wait of a call's exchanges: each sleeps in poll() until its socket is
// ready, the call's Context is cancelled (its hook wakes the poll) or a deadline passes, namely
// the Context's, the connect time limit while a connection is being made, and the stall limit
// (no byte moved for so long) once it is made. The errors of ended waits are the Context's own
// ("context canceled", "context deadline exceeded") or time-outs of kind kTimeout.
// Exceptions of the receiver pass through; the connection is then closed, never kept.
// A call and its limits belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/utils/http/http.hpp"
#include "internal/utils/http/url/url.hpp"
#include "internal/utils/netconn/wait.hpp"

namespace kestovan::http {

class CallLimits {
 public:
  CallLimits(const Context& ctx, const Request& request);
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  // While a connection is made: the Context's deadline or the connect time limit, the earlier.
  netconn::Until Connecting() const;
  // Once it is made: the Context's deadline or the stall limit, the earlier.
  netconn::Until Moving() const;
  // Bytes moved: the stall limit starts again.
  void Moved();
  // What the failure of a wait (or of a step made of waits) means for the call: the Context's
  // error once it has ended; otherwise `failure` as it is, except that a time-out while moving
  // is the stall limit's.
  Error WhileConnecting(Error failure) const;
  Error WhileMoving(Error failure) const;

 private:
  const Context& ctx_;
  const netconn::Deadline deadline_;  // the Context's
  const std::chrono::milliseconds connect_limit_;
  const std::optional<std::chrono::seconds> stall_limit_;
  netconn::Deadline stalls_at_ = netconn::Deadline::max();
  netconn::Waker waker_;
  Context::CancelHook wake_on_cancel_;  // after waker_, so that it goes first
};

// What to do with an answer's body.
enum class BodyUse {
  kDeliver,  // hand it to OnBody
  kDiscard,  // read and drop a short body, so that the connection can serve again
  kStop,     // end the exchange here
};

class AnswerReceiver {
 public:
  // The final answer's head (interim answers are skipped) and its body's length when known.
  virtual Result<BodyUse> OnHead(Response& head, std::optional<uint64_t> body_length) = 0;
  // The next piece of a delivered body; false ends the exchange.
  virtual Result<bool> OnBody(std::string_view piece) = 0;

 protected:
  ~AnswerReceiver() = default;
};

// What one exchange sends.
struct Exchange {
  std::string_view method;
  const Url& url;
  const Headers& headers;
  const std::optional<std::string>& body;
  int body_fd = -1;  // when not negative and the method has a body: the body, from its start
};

// Runs `exchange` with the connection options of `request` (socket, TLS files) and hands its
// answer to `receiver`. An error is a transport failure, an ended limit, or the receiver's.
Result<> Transfer(CallLimits& limits, const Request& request, const Exchange& exchange,
                  AnswerReceiver& receiver);

}  // namespace kestovan::http
