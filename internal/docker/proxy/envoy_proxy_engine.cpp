/*
 * Connects the sidecar and load-balancer operations to a real Client. Each overload taking a
 * Client wraps it in a ClientProxyEngine on the stack and calls the overload of the same name that
 * takes a ProxyContainerEngine. That code then calls back through the virtual methods, which hand
 * their arguments to the Client and return its result unaltered. The adapter lives only for the
 * one call, so the called operation must not keep a reference to it.
 */
#include "internal/docker/proxy/envoy_proxy_engine.hpp"

#include "internal/docker/proxy/lb_proxy.hpp"

namespace kestovan::docker {

Result<bool> ClientProxyEngine::NeedsContainerRestart(
    const openapi::ListServicesResponseService& service, const std::string& containerId,
    bool freshStart, bool isOutdated) {
  return client_.NeedsContainerRestart(service, containerId, freshStart, isOutdated);
}

Result<> ClientProxyEngine::RunContainer(const openapi::ListServicesResponseService& service,
                                         const std::string& containerId, bool managed,
                                         bool aggregateLogs,
                                         const std::optional<RestartPolicy>& restartPolicy) {
  return client_.RunContainer(service, containerId, managed, aggregateLogs, restartPolicy);
}

// The two flags are adjacent bools, so swapping them would still compile; keep the order the same
// as in the interface.
Result<> ClientProxyEngine::StopContainer(const std::string& containerId, bool automaticRestart,
                                          bool ignoreError) {
  return client_.StopContainer(containerId, automaticRestart, ignoreError);
}

Result<> ClientProxyEngine::deleteContainerHash(const std::string& containerId) {
  return client_.deleteContainerHash(containerId);
}

// The error has to reach the caller: ReloadHaproxy re-creates the proxy when SIGHUP cannot be
// delivered.
Result<> ClientProxyEngine::SendSignalToContainer(const std::string& containerId,
                                                  const std::string& signal) {
  return client_.SendSignalToContainer(containerId, signal);
}

Result<std::string> ClientProxyEngine::GetContainerIpAddress(const std::string& containerId) {
  return client_.GetContainerIpAddress(containerId);
}

ContainerOperations::PlatformImage ClientProxyEngine::GetPlatformImage(const std::string& kind) {
  return client_.GetPlatformImage(kind);
}

Result<> ReloadEnvoyProxy(Client& client, const openapi::ListServicesResponseService& s,
                          const std::string& containerId,
                          const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                          bool freshStart, bool managed, const std::string& microVMAddr) {
  ClientProxyEngine engine(client);
  // This does not recurse: `engine` converts to its base ProxyContainerEngine, not to Client, so
  // overload resolution picks the other function.
  return ReloadEnvoyProxy(engine, s, containerId, ports, freshStart, managed, microVMAddr);
}

Result<std::string> GetEnvoyIpAddress(Client& client, const std::string& containerId) {
  ClientProxyEngine engine(client);
  return GetEnvoyIpAddress(engine, containerId);
}

void StopEnvoyProxy(Client& client, const std::string& containerId) {
  ClientProxyEngine engine(client);
  StopEnvoyProxy(engine, containerId);
}

// Takes the whole replica instead of a container id, and has no `managed` flag to pass on.
Result<> ReloadHaproxy(Client& client, const openapi::ListServicesResponseService& s,
                       const openapi::ListServiceResponseReplica& replica, bool freshStart) {
  ClientProxyEngine engine(client);
  return ReloadHaproxy(engine, s, replica, freshStart);
}

Result<> ReloadNginx(Client& client, const openapi::ListServicesResponseService& s,
                     const openapi::ListServiceResponseReplica& replica, bool freshStart) {
  ClientProxyEngine engine(client);
  return ReloadNginx(engine, s, replica, freshStart);
}

}  // namespace kestovan::docker
