// internal/api/api.hpp
//
// Questions to the platform's API server (not the orchestrator). GetKestovanPublicIps asks
// for the platform's public addresses, which the load-balancer run allows as the sources of
// its monitoring rules. The request carries no identity header and no token; it is bounded
// by the process-wide request time limit. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"

namespace kestovan::api {

#define KESTOVAN_FIELDS_PublicIpsResponse(X) \
  X(std::vector<std::string>, Ips, "ips", ::kestovan::reflect::kRequired)
KESTOVAN_RECORD(PublicIpsResponse);

// GET <apiUrl>/v1/config/publicIps: the addresses in the order received. Only a 200 answer
// is decoded; any other status fails with "failed to get kestovan public ips: <code>".
// Every failure is also logged with the "[API]" tag.
Result<std::vector<std::string>> GetKestovanPublicIps(std::string_view apiUrl);

}  // namespace kestovan::api
