// internal/workers/lbworker/ssh_sessions.hpp
//
// How the load balancer sorts the SSH accesses of one delivery of
// "ssh/load-balancers/subscribe", each taken as the relay files' Params:
//   - no "openedAt" (absent, null or year 1): to open (the orchestrator is asked to open it);
//   - "openedAt" plus "durationMinutes" before now: to close, even when "closedAt" is set, as
//     long as the orchestrator still delivers it;
//   - "closedAt" set: neither active nor to close while its duration runs: the orchestrator
//     revoked it, and its key must leave the relay files at once;
//   - otherwise: active, the only accesses written to the keys file and the mapping.
// Entries keep their delivery order in each list. Pure; thread-safe.
#pragma once

#include <vector>

#include "internal/sshrule/sshrule.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::lbworker {

struct SshSessions {
  std::vector<sshrule::Params> toOpen;
  std::vector<sshrule::Params> toClose;
  std::vector<sshrule::Params> active;
};

// The relay files' record of one access (ServiceType is not set on load balancers).
sshrule::Params LbSshParams(const openapi::ListSshResponseSsh& ssh);

SshSessions SortSshSessions(const std::vector<openapi::ListSshResponseSsh>& entries,
                            const Time& now);

}  // namespace kestovan::lbworker
