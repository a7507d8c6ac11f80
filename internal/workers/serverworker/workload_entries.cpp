/*
 * Translates two orchestrator messages into SpireClient::CreateEntry calls, each pairing a list of
 * hosts with a map from SPIFFE id path to service uuid. The services function also gathers the
 * uuids worth keeping while it walks the message and hands that set to DeleteObsoleteEntries at
 * the end, so the deletion sees the complete set. The topology function creates entries and
 * deletes none. Both spell a machine's name through Host, so the two messages agree on it.
 */
#include "internal/workers/serverworker/workload_entries.hpp"

#include <fmt/format.h>

#include <string_view>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"

namespace kestovan::serverworker {
namespace {

// The monitoring services that run on the server: id and fixed service uuid.
const std::map<std::string, std::string>& MonitoringServices() {
  // Built on first use and never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit.
  static const auto* services = [] {
    auto* ids = new std::map<std::string, std::string>;
    for (const monitoring::MonitoringService* service :
         {&monitoring::kVictoriaLogs, &monitoring::kVectorServer, &monitoring::kMimir,
          &monitoring::kPrometheus, &monitoring::kAlertManager}) {
      ids->emplace(service->id, service->uuid);
    }
    return ids;
  }();
  return *services;
}

bool IsPathSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('/') == std::string_view::npos;
}

std::string Host(const std::string& privateIp, const std::string& instanceUuid) {
  return fmt::format("{}.{}", privateIp, instanceUuid);
}

// The SPIFFE id path of a service's sidecar; empty, after a log line, when a part from the
// orchestrator would not stand as one segment.
std::string ServiceIdPath(const openapi::ListAllServicesResponseService& service) {
  // The environment is optional: with "e1" and "web" the path is "e1/web", without an environment
  // it is "web". An empty environment is therefore not checked as a segment, while an empty
  // service id is refused.
  const bool withEnvironment = !service.EnvironmentUuid.empty();
  if (!IsPathSegment(service.ServiceId) ||
      (withEnvironment && !IsPathSegment(service.EnvironmentUuid))) {
    log::Printf(
        "[SSE] Skipping the workload entries of service {}: environment {} and service id {} "
        "must each be one path segment",
        text::Quote(service.ServiceUuid), text::Quote(service.EnvironmentUuid),
        text::Quote(service.ServiceId));
    return "";
  }
  return withEnvironment ? fmt::format("{}/{}", service.EnvironmentUuid, service.ServiceId)
                         : service.ServiceId;
}

}  // namespace

void updateServicesSpireEntries(SpireClient& spire,
                                const openapi::ListAllServicesResponse& message) {
  std::set<std::string> valid;
  for (const auto& service : message.ServiceDeployments) {
    if (service.DesiredState != openapi::kDeploymentStateDeployed) continue;
    // Inserted before the checks below, so a deployed service with no replicas at the moment is
    // skipped without losing its entries.
    valid.insert(service.ServiceUuid);
    const std::string id = ServiceIdPath(service);
    if (id.empty() || service.Replicas.empty()) continue;
    std::vector<std::string> hosts;
    for (const auto& replica : service.Replicas) {
      hosts.push_back(Host(replica.PrivateIp, replica.InstanceUuid));
    }
    spire.CreateEntry(hosts, {{id, service.ServiceUuid}});
  }
  valid.insert(message.LoadBalancerServiceUuid);
  valid.insert(message.CustomLoadBalancerServiceUuid);
  for (const auto& [id, uuid] : MonitoringServices()) valid.insert(uuid);
  spire.CreateEntry({kMonitoringHost}, MonitoringServices());
  valid.insert(kLogShipperUuid);
  // Has to come last: a uuid not yet in the set would have its entries deleted. A failure is
  // logged and the function returns normally.
  if (auto deleted = spire.DeleteObsoleteEntries(valid); !deleted) {
    log::Printf("[TOPOLOGY] Error cleaning up obsolete spire entries: {}", deleted.error());
  }
}

void updateInstancesSpireEntries(SpireClient& spire, const openapi::GetTopologyResponse& topology) {
  std::vector<std::string> shipperHosts;
  for (const auto& instance : topology.Instances) {
    shipperHosts.push_back(Host(instance.PrivateIp, instance.InstanceUuid));
  }
  for (const auto& balancer : topology.LoadBalancerInstances) {
    const std::string host = Host(balancer.PrivateIp, balancer.InstanceUuid);
    spire.CreateEntry({host}, {{"load-balancer", topology.LoadBalancerServiceUuid},
                               {"custom-load-balancer", topology.CustomLoadBalancerServiceUuid}});
    shipperHosts.push_back(host);
  }
  // Sent once after both loops, since the shipper's entry needs the full host list. Unlike the
  // replica case above there is no guard for an empty list.
  spire.CreateEntry(shipperHosts, {{kLogShipperId, kLogShipperUuid}});
}

}  // namespace kestovan::serverworker
