// internal/workers/instanceworker/engine_clients.hpp
//
// The instance role's clients on the real host: the container engine (docker::Client with
// its event listener, and the health checks of the service handler's engine client), the
// orchestrator facade, and the executor through which the engine runs privileged host
// programs (`sudo` with an argument list, never a shell). Each holds references or shared
// pointers only; built once by NewWorker and never destroyed. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/docker/container/client.hpp"
#include "internal/docker/lifecycle/event_listener.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/workers/instanceworker/clients.hpp"
#include "internal/workers/instanceworker/servicehandler/engine_docker_client.hpp"

namespace kestovan::instanceworker {

// Runs "sudo <command> <args...>" with the worker's own outputs and waits for it, at most
// metadata::HostCommandTimeLimit().
class SudoCommandExecutor final : public docker::CommandExecutor {
 public:
  Result<> Execute(const std::string& command, const std::vector<std::string>& args) override;
};

class EngineClient final : public DockerClient {
 public:
  // Both must outlive this object.
  EngineClient(docker::Client& client, servicehandler::EngineDockerClient& containers);

  void StartDockerEventListener(const Context& ctx) override;
  void StopAndRemoveUnusedContainers(
      const std::vector<std::string>& expectedIds,
      const std::function<std::vector<std::string>()>& alsoKept) override;
  void SyncHealthChecksForContainer(const Service& service, const Replica& replica) override;
  void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) override;
  void SaveRestartPolicy(const std::string& serviceUuid,
                         const openapi::ServiceDeploymentRestartPolicy& policy,
                         const std::string& containerId) override;

 private:
  docker::Client& client_;
  servicehandler::EngineDockerClient& containers_;
  docker::EventListener listener_;
};

class FacadeOrchestratorClient final : public OrchestratorClient {
 public:
  Result<> StartContainerCron(const Service& service,
                              const openapi::ServiceDeploymentCronHistory& cron) override;
  Result<> TriggerWorkerReady(const std::string& jwt) override;
  Result<> UpdateInstanceStatus(const Context& ctx,
                                const openapi::UpdateInstanceStatusRequest& request) override;

 private:
  orchestrator::Client facade_;
};

}  // namespace kestovan::instanceworker
