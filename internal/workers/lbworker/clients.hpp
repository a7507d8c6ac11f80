// internal/workers/lbworker/clients.hpp
//
// The operations the load-balancer role uses of each client it holds, declared here as this
// module's own interfaces: the container engine (the mesh sidecar and the two proxies), the
// orchestrator facade and the SSH relay files; the overlay, the SPIRE agent, the log shipper
// and the statistics exporter are the interfaces shared with the instance role (hostservices). The
// concrete clients implement them (host_clients.hpp); tests put recording clients in their place.
// Every implementation is shared by all the role's tasks and must allow concurrent calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sshrule/sshrule.hpp"
#include "internal/workers/hostservices/host_services.hpp"
#include "internal/workers/replicareport/replica_report.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::lbworker {

using Service = openapi::ListServicesResponseService;
using Replica = openapi::ListServiceResponseReplica;

using hostservices::SpireClient;
using hostservices::StatsExporter;
using hostservices::VectorClient;
using hostservices::WireguardClient;

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  // (is running, is success) of the container on the local engine.
  virtual std::pair<bool, bool> GetLocalContainerStatus(const std::string& containerId) = 0;
  virtual Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                                    const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                                    bool freshStart, bool managed,
                                    const std::string& microVMAddr) = 0;
  virtual Result<> ReloadHaproxy(const Service& service, const Replica& replica,
                                 bool freshStart) = 0;
  virtual Result<> ReloadNginx(const Service& service, const Replica& replica, bool freshStart) = 0;
};

// The replica reports (UpdateOrchestratorStatusIfNeeded) and the role's own calls.
class OrchestratorClient : public replicareport::StatusReports {
 public:
  virtual Result<> CloseSsh(const std::string& jwt, const std::string& serviceUuid,
                            const std::string& containerId, const std::string& serviceSshUuid) = 0;
  virtual Result<> OpenSsh(const std::string& jwt, const std::string& serviceUuid,
                           const std::string& containerId, const std::string& serviceSshUuid) = 0;
  virtual Result<> UpdateLoadBalancerInstanceInitStatus(
      const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) = 0;
};

class SSHRuleClient {
 public:
  virtual ~SSHRuleClient() = default;
  virtual Result<> UpdateLbAuthorizedKeys(const std::vector<sshrule::Params>& params) = 0;
  virtual Result<> UpdateMapping(const std::vector<sshrule::Params>& params) = 0;
};

}  // namespace kestovan::lbworker
