// internal/docker/proxy/envoy_proxy_engine.hpp
//
// The mesh sidecar and the load-balancer proxies on the real container engine: ClientProxyEngine
// answers ProxyContainerEngine with docker::Client's own operations (re-creation decision,
// launch, stop, configuration hash, signals, addresses and the platform image rule), and the
// overloads below run the sidecar and proxy operations of envoy_proxy.hpp and lb_proxy.hpp on
// a Client. The adapter holds a reference only; the Client must outlive it. Thread-safety is
// the Client's.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

class ClientProxyEngine final : public ProxyContainerEngine {
 public:
  explicit ClientProxyEngine(Client& client) : client_(client) {}

  Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                     const std::string& containerId, bool freshStart,
                                     bool isOutdated) override;
  Result<> RunContainer(const openapi::ListServicesResponseService& service,
                        const std::string& containerId, bool managed, bool aggregateLogs,
                        const std::optional<RestartPolicy>& restartPolicy) override;
  Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                         bool ignoreError) override;
  Result<> deleteContainerHash(const std::string& containerId) override;
  Result<> SendSignalToContainer(const std::string& containerId,
                                 const std::string& signal) override;
  Result<std::string> GetContainerIpAddress(const std::string& containerId) override;
  ContainerOperations::PlatformImage GetPlatformImage(const std::string& kind) override;

 private:
  Client& client_;
};

Result<> ReloadEnvoyProxy(Client& client, const openapi::ListServicesResponseService& s,
                          const std::string& containerId,
                          const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                          bool freshStart, bool managed, const std::string& microVMAddr);
Result<std::string> GetEnvoyIpAddress(Client& client, const std::string& containerId);
void StopEnvoyProxy(Client& client, const std::string& containerId);
Result<> ReloadHaproxy(Client& client, const openapi::ListServicesResponseService& s,
                       const openapi::ListServiceResponseReplica& replica, bool freshStart);
Result<> ReloadNginx(Client& client, const openapi::ListServicesResponseService& s,
                     const openapi::ListServiceResponseReplica& replica, bool freshStart);

}  // namespace kestovan::docker
