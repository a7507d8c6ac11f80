// internal/docker/proxy/envoy_proxy.hpp
//
// The mesh sidecar's life: ReloadEnvoyProxy renders its files (envoy_config.hpp) and creates
// or re-creates the sidecar container only when "envoy.yaml" changed or the container engine
// says the sidecar must be re-created; link and port changes reach the running proxy through
// its dynamic files alone. GetEnvoyIpAddress and StopEnvoyProxy complete it.
//
// These operations drive the engine through ProxyContainerEngine, the part of docker::Client
// that the sidecar and the load-balancer proxies use; envoy_proxy_engine.hpp puts it over a
// Client. Run on the task of the caller, whose job key (the replica's container name) keeps
// two reloads of one sidecar apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/engine/engine_types.hpp"
#include "internal/docker/proxy/envoy_config.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// What the sidecar and the proxies need of the container engine; ClientProxyEngine provides it
// over docker::Client.
class ProxyContainerEngine {
 public:
  virtual ~ProxyContainerEngine() = default;

  // Whether `containerId` must be (re)created for `service`; removes the old one when so.
  virtual Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                             const std::string& containerId, bool freshStart,
                                             bool isOutdated) = 0;
  virtual Result<> RunContainer(const openapi::ListServicesResponseService& service,
                                const std::string& containerId, bool managed, bool aggregateLogs,
                                const std::optional<RestartPolicy>& restartPolicy) = 0;
  virtual Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                                 bool ignoreError) = 0;
  virtual Result<> deleteContainerHash(const std::string& containerId) = 0;
  virtual Result<> SendSignalToContainer(const std::string& containerId,
                                         const std::string& signal) = 0;
  virtual Result<std::string> GetContainerIpAddress(const std::string& containerId) = 0;
  // The platform image of `kind` ("ENVOY", "HAPROXY", "NGINX"), by the platform image rule.
  virtual ContainerOperations::PlatformImage GetPlatformImage(const std::string& kind) = 0;
};

// The docker configuration naming `image`.
openapi::ServiceConfigurationDockerSchema dockerOfPlatformImage(
    const ContainerOperations::PlatformImage& image);

// The service record of the sidecar: named `sidecar.envoyContainerId`, host name
// "kestovan-service-mesh", ENVOY_LOG_LEVEL=info, one port per ordered port (its mesh port),
// the "envoy" volume at /etc/envoy and the SPIRE agent socket directory; `image` is the
// "ENVOY" platform image.
openapi::ListServicesResponseService envoySidecarService(
    const openapi::ListServicesResponseService& s, const EnvoySidecar& sidecar,
    const ContainerOperations::PlatformImage& image);

Result<> ReloadEnvoyProxy(ProxyContainerEngine& engine,
                          const openapi::ListServicesResponseService& s,
                          const std::string& containerId,
                          const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                          bool freshStart, bool managed, const std::string& microVMAddr);

// The address of the sidecar of `containerId` on its main container's network.
Result<std::string> GetEnvoyIpAddress(ProxyContainerEngine& engine, const std::string& containerId);

// Forgets the sidecar's hash and stops and removes it; errors are ignored, the files stay.
void StopEnvoyProxy(ProxyContainerEngine& engine, const std::string& containerId);

// The restart policy of the sidecar and the proxies.
inline RestartPolicy unlessStopped() { return RestartPolicy{"unless-stopped", 0}; }

}  // namespace kestovan::docker
