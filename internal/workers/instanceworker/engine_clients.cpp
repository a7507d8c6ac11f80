/*
 * Adapts the engine client, the service handler's container client and the orchestrator facade to
 * the narrow interfaces the instance worker calls, mostly by plain forwarding. EngineClient
 * divides its calls: container clean-up goes to the docker client, engine events to a listener
 * built from that client, health checks to the container client and restart policies to a free
 * function. SudoCommandExecutor stands apart and starts host programs.
 */
#include "internal/workers/instanceworker/engine_clients.hpp"

#include "internal/docker/lifecycle/restart_policy.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/utils/cmd/run_command.hpp"

namespace kestovan::instanceworker {

Result<> SudoCommandExecutor::Execute(const std::string& command,
                                      const std::vector<std::string>& args) {
  // The command becomes sudo's first argument and each element of args stays one argument: "cp"
  // with {"a b", "c"} gives the three words "cp", "a b" and "c", with no splitting at the space.
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  return cmd::RunProgram("sudo", words, metadata::HostCommandTimeLimit());
}

EngineClient::EngineClient(docker::Client& client, servicehandler::EngineDockerClient& containers)
    : client_(client),
      containers_(containers),
      listener_(client.dockerClient(), client.orchestratorClient()) {}

void EngineClient::StartDockerEventListener(const Context& ctx) {
  listener_.StartDockerEventListener(ctx);
}

void EngineClient::StopAndRemoveUnusedContainers(
    const std::vector<std::string>& expectedIds,
    const std::function<std::vector<std::string>()>& alsoKept) {
  client_.StopAndRemoveUnusedContainers(expectedIds, alsoKept);
}

void EngineClient::SyncHealthChecksForContainer(const Service& service, const Replica& replica) {
  containers_.SyncHealthChecksForContainer(service, replica, std::nullopt);
}

void EngineClient::StopHealthChecksForContainer(const std::string& containerId, bool cleanState) {
  containers_.StopHealthChecksForContainer(containerId, cleanState);
}

// Whatever the save returns is dropped, as the interface has no result to carry it; the worker
// goes on to the replica's run either way.
void EngineClient::SaveRestartPolicy(const std::string& serviceUuid,
                                     const openapi::ServiceDeploymentRestartPolicy& policy,
                                     const std::string& containerId) {
  (void)docker::SaveRestartPolicy(serviceUuid, policy, containerId);
}

Result<> FacadeOrchestratorClient::StartContainerCron(
    const Service& service, const openapi::ServiceDeploymentCronHistory& cron) {
  return facade_.StartContainerCron(service, cron);
}

Result<> FacadeOrchestratorClient::TriggerWorkerReady(const std::string& jwt) {
  return facade_.TriggerWorkerReady(jwt);
}

Result<> FacadeOrchestratorClient::UpdateInstanceStatus(
    const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) {
  return facade_.UpdateInstanceStatus(ctx, request);
}

}  // namespace kestovan::instanceworker
