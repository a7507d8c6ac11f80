// internal/workers/lbworker/host_clients.hpp
//
// The load-balancer role's clients on the real host: the container engine (docker::Client
// with the sidecar and proxy operations over it), the orchestrator facade and the SSH relay
// files, each behind this module's interface. Each holds a reference to its client, which
// must outlive it (NewWorker makes them for the life of the process). Thread-safety is the
// clients'.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/docker/container/client.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/sshrule/sshrule.hpp"
#include "internal/workers/lbworker/clients.hpp"

namespace kestovan::lbworker {

class EngineClient final : public DockerClient {
 public:
  explicit EngineClient(docker::Client& client) : client_(client) {}

  std::pair<bool, bool> GetLocalContainerStatus(const std::string& containerId) override;
  Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                            bool freshStart, bool managed, const std::string& microVMAddr) override;
  Result<> ReloadHaproxy(const Service& service, const Replica& replica, bool freshStart) override;
  Result<> ReloadNginx(const Service& service, const Replica& replica, bool freshStart) override;

 private:
  docker::Client& client_;
};

class FacadeOrchestratorClient final : public OrchestratorClient {
 public:
  void UpdateOrchestratorStatusIfNeeded(const std::string& jobId, const std::string& containerId,
                                        bool success, const std::string& desiredState,
                                        const std::string& errorMessage,
                                        const orchestrator::Headers& headers) override;
  Result<> CloseSsh(const std::string& jwt, const std::string& serviceUuid,
                    const std::string& containerId, const std::string& serviceSshUuid) override;
  Result<> OpenSsh(const std::string& jwt, const std::string& serviceUuid,
                   const std::string& containerId, const std::string& serviceSshUuid) override;
  Result<> UpdateLoadBalancerInstanceInitStatus(
      const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) override;

 private:
  orchestrator::Client facade_;
};

class SshRelayFiles final : public SSHRuleClient {
 public:
  explicit SshRelayFiles(sshrule::SSHRule& files) : files_(files) {}
  Result<> UpdateLbAuthorizedKeys(const std::vector<sshrule::Params>& params) override {
    return files_.UpdateLbAuthorizedKeys(params);
  }
  Result<> UpdateMapping(const std::vector<sshrule::Params>& params) override {
    return files_.UpdateMapping(params);
  }

 private:
  sshrule::SSHRule& files_;
};

}  // namespace kestovan::lbworker
