// internal/utils/grpcclient/unary_call.hpp
//
// Unary gRPC calls (one request message, one answer) over HTTP/2, for the few calls the worker
// makes to a gRPC server: a connection per call, no channel state, no streams, no compression.
// The worker's HTTP client (internal/utils/http) speaks HTTP/1.1 only, and gRPC needs HTTP/2
// and its trailers, so this module speaks HTTP/2 through nghttp2, on a connection of the
// shared client connections (internal/utils/netconn). An answer that ends the stream before
// the upload finishes (a server refusing a call on its headers alone) is the call's outcome.
//
// A "unix:PATH" or "unix://PATH" target is reached in clear text on the local socket; any other
// target ("dns:///host:port" or "host:port") over TLS, the server verified against the system's
// roots for its host name. A failed call is an error "rpc error: code = <Code> desc = <message>",
// the code named as gRPC's own clients spell it; a call past its time limit (which bounds the
// whole call, connecting included) is DeadlineExceeded (kind kTimeout), a server that cannot be
// reached Unavailable. Answers above 4 MiB are refused (ResourceExhausted), as gRPC's default
// limit does. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::grpcclient {

class Channel {
 public:
  // The channel of `target`; an error for a target that names no socket or host.
  static Result<Channel> Parse(std::string_view target);

  // Calls `method` ("/package.Service/Method") with the encoded `request` and returns the
  // encoded answer.
  Result<std::string> UnaryCall(std::string_view method, std::string_view request,
                                std::chrono::milliseconds timeout) const;

 private:
  std::string socket_path_;  // a local socket, or empty
  std::string authority_;    // host:port when not a local socket
};

}  // namespace kestovan::grpcclient
