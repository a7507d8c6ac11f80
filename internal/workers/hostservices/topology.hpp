// internal/workers/hostservices/topology.hpp
//
// The topology message of the instance and load-balancer roles
// ("environments/topology/subscribe"): the overlay of the environment group first, then the
// SPIRE agent's view of the group's servers. One topology is applied at a time, under the job
// key "topology"; a message that arrives meanwhile is dropped with "[TOPOLOGY] Topology is
// already in progress" (the next delivery carries the whole topology again). An undecodable
// payload is logged ("[SSE] Failed to unmarshal event: ...", redacted) and changes nothing; an
// overlay failure ("[TOPOLOGY] Error running wireguard: %s") leaves the agent alone.
// Runs on the caller's task; thread-safe as far as the clients are.
#pragma once

#include <string>

#include "internal/jobmanager/manager.hpp"
#include "internal/workers/hostservices/host_services.hpp"

namespace kestovan::hostservices {

// `role` is the overlay's role name ("instance" or "lb").
void HandleTopologyMessage(jobmanager::Manager& jobs, WireguardClient& wireguard,
                           SpireClient& spire, const std::string& role, const std::string& payload);

}  // namespace kestovan::hostservices
