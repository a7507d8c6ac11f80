// internal/workers/serverworker/workload_entries.hpp
//
// The group's workload entries kept in step with the orchestrator by the server role.
//   - From a services message: one entry per replica host ("<privateIp>.<instanceUuid>") of
//     each "DEPLOYED" service, under "<environmentUuid>/<serviceId>" (the bare serviceId when
//     the service has no environment); the five monitoring services on "172.24.0.1"; then the
//     removal of every sidecar entry whose service uuid is neither a deployed service's, a
//     load-balancer uuid of the message (also when empty), a monitoring service's nor the log
//     shipper's. A service whose environment uuid or service id is not one path segment
//     (empty, ".", ".." or holding "/") gets no entry, with a log line, and stays valid so its
//     existing entries are kept.
//   - From a topology message: the two load-balancer services on every load-balancer host,
//     and the log shipper on every host (instances first, then load balancers).
// Failures are logged (by the SPIRE client per entry); nothing is reported. Stateless.
#pragma once

#include <string>

#include "internal/monitoring/recipe/services.hpp"
#include "internal/workers/serverworker/clients.hpp"

namespace kestovan::serverworker {

// The log shipper's mesh identity (the services table's row), as texts.
inline const std::string kLogShipperId{monitoring::kVectorClient.id};
inline const std::string kLogShipperUuid{monitoring::kVectorClient.uuid};
// Where the monitoring services run: the server's own address on the group's network.
inline constexpr char kMonitoringHost[] = "172.24.0.1";

void updateServicesSpireEntries(SpireClient& spire,
                                const openapi::ListAllServicesResponse& message);
void updateInstancesSpireEntries(SpireClient& spire, const openapi::GetTopologyResponse& topology);

}  // namespace kestovan::serverworker
