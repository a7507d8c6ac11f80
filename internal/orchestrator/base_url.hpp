// internal/orchestrator/base_url.hpp
//
// The check start-up makes of the orchestrator URL before anything uses it: the REST client and
// the event streams append their paths to it, so it must be exactly "http://host" or
// "https://host", with an optional ":port" and nothing else. A path, query or fragment would
// change every route; user information would put a password into the log lines and the
// streams' requests. The refusal names what is wrong and never repeats the URL, which may hold
// a password. Pure function; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::orchestrator {

// Succeeds for "http(s)://host[:port]": a lower-case scheme, a host name or IPv4 address
// (letters, digits, "-", "." and "_") or an IPv6 address in brackets, a port of 1 to 65535.
Result<> CheckOrchestratorUrl(std::string_view url);

}  // namespace kestovan::orchestrator
