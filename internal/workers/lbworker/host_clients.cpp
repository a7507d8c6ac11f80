/*
 * Forwards the load-balancer worker's calls on its engine and orchestrator interfaces to the
 * concrete clients, one call each. The sidecar and proxy operations are free functions that take
 * the held engine client as their first argument; the container status and the orchestrator calls
 * are methods of the held client. Results pass back as they come, so the caller decides what a
 * failure means and whether to report it.
 */
#include "internal/workers/lbworker/host_clients.hpp"

#include "internal/docker/proxy/envoy_proxy_engine.hpp"

namespace kestovan::lbworker {

std::pair<bool, bool> EngineClient::GetLocalContainerStatus(const std::string& containerId) {
  docker::LocalContainerStatus status = client_.GetLocalContainerStatus(containerId);
  // Running comes first and success second. Both are bool, so a swap would still compile, and the
  // load-balancer run, which reports the second, would report the wrong one.
  return {status.isRunning, status.isSuccess};
}

Result<> EngineClient::ReloadEnvoyProxy(
    const Service& service, const std::string& containerId,
    const std::vector<openapi::ServiceDeploymentReplicaPort>& ports, bool freshStart, bool managed,
    const std::string& microVMAddr) {
  // freshStart and managed are neighbouring bools, so their order here must follow the called
  // function's; the compiler cannot tell them apart.
  return docker::ReloadEnvoyProxy(client_, service, containerId, ports, freshStart, managed,
                                  microVMAddr);
}

Result<> EngineClient::ReloadHaproxy(const Service& service, const Replica& replica,
                                     bool freshStart) {
  return docker::ReloadHaproxy(client_, service, replica, freshStart);
}

Result<> EngineClient::ReloadNginx(const Service& service, const Replica& replica,
                                   bool freshStart) {
  return docker::ReloadNginx(client_, service, replica, freshStart);
}

void FacadeOrchestratorClient::UpdateOrchestratorStatusIfNeeded(
    const std::string& jobId, const std::string& containerId, bool success,
    const std::string& desiredState, const std::string& errorMessage,
    const orchestrator::Headers& headers) {
  facade_.UpdateOrchestratorStatusIfNeeded(jobId, containerId, success, desiredState, errorMessage,
                                           headers);
}

Result<> FacadeOrchestratorClient::CloseSsh(const std::string& jwt, const std::string& serviceUuid,
                                            const std::string& containerId,
                                            const std::string& serviceSshUuid) {
  return facade_.CloseSsh(jwt, serviceUuid, containerId, serviceSshUuid);
}

Result<> FacadeOrchestratorClient::OpenSsh(const std::string& jwt, const std::string& serviceUuid,
                                           const std::string& containerId,
                                           const std::string& serviceSshUuid) {
  return facade_.OpenSsh(jwt, serviceUuid, containerId, serviceSshUuid);
}

Result<> FacadeOrchestratorClient::UpdateLoadBalancerInstanceInitStatus(
    const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) {
  return facade_.UpdateLoadBalancerInstanceInitStatus(ctx, request);
}

}  // namespace kestovan::lbworker
