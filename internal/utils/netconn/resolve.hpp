// internal/utils/netconn/resolve.hpp
//
// Name resolution with a bound. getaddrinfo takes no deadline and cannot be interrupted, so a
// host name is looked up on a task of its own while the caller waits for its answer, its
// deadline or its waker; a lookup the caller gave up on finishes alone and is dropped. An IP
// literal is converted on the caller's thread. Errors: "lookup <host>: <resolver's words>",
// and the kTimeout and kCanceled errors of wait.hpp with the same prefix. Thread-safe.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/utils/netconn/wait.hpp"

namespace kestovan::netconn {

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The stream socket addresses of `host` (a name, or an IPv4 or IPv6 literal without brackets).
Result<AddressList> Resolve(const std::string& host, uint16_t port, const Until& until);

// Whether `host` is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(const std::string& host);

}  // namespace kestovan::netconn
