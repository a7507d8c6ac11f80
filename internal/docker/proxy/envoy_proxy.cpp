/*
 * Keeps one Envoy sidecar per replica container. A reload derives the sidecar's name from the
 * replica's, lets envoySidecar check and describe the configuration, writes the files, and wraps
 * the description in a service record that the engine can launch like an ordinary service. The
 * container is started only if the files or the engine demand it; a failing step ends the reload
 * with its error. The address and stop operations find the sidecar by the same derived name, so no
 * state is held here between calls.
 */
#include "internal/docker/proxy/envoy_proxy.hpp"

#include "internal/base/log.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/container/paths.hpp"

namespace kestovan::docker {

openapi::ServiceConfigurationDockerSchema dockerOfPlatformImage(
    const ContainerOperations::PlatformImage& image) {
  openapi::ServiceConfigurationDockerSchema docker;
  docker.Image = image.Image;
  docker.ImageVersion = image.ImageVersion;
  return docker;
}

// The id is the sidecar's own container name, while the UUIDs and the service name stay those of
// `s`. Links are not copied, so adding one does not by itself show up in the record.
openapi::ListServicesResponseService envoySidecarService(
    const openapi::ListServicesResponseService& s, const EnvoySidecar& sidecar,
    const ContainerOperations::PlatformImage& image) {
  openapi::ListServicesResponseService out;
  out.ServiceId = sidecar.envoyContainerId;
  out.ServiceUuid = s.ServiceUuid;
  out.EnvironmentUuid = s.EnvironmentUuid;
  out.ServiceName = s.ServiceName;
  out.ServiceConfiguration.Docker = dockerOfPlatformImage(image);
  out.ServiceConfiguration.Docker.Hostname = kServiceMeshHost;
  openapi::ServiceEnvironmentVariables level;
  level.Key = "ENVOY_LOG_LEVEL";
  level.Value = "info";
  out.EnvironmentVariables = {level};
  for (const openapi::ServiceDeploymentReplicaPort& port : sidecar.ports) {
    openapi::ServicePortSchema published;
    // The mesh port takes the place of the service port: 8080 with mesh port 18080 is recorded as
    // 18080.
    published.ServicePort = port.ServiceMeshPort;
    published.Protocol = port.Protocol;
    published.IsPublic = false;
    out.Ports.push_back(published);
  }
  openapi::ServiceVolumeSchema config;
  config.Name = "envoy";
  config.Path = "/etc/envoy";
  openapi::ServiceVolumeSchema socket;
  socket.Path = kSpireAgentSocketMount;
  socket.FullHostPath = spireAgentSocketDir();
  out.Volumes = {config, socket};
  return out;
}

Result<> ReloadEnvoyProxy(ProxyContainerEngine& engine,
                          const openapi::ListServicesResponseService& s,
                          const std::string& containerId,
                          const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                          bool freshStart, bool managed, const std::string& microVMAddr) {
  const std::string sidecarName = GetEnvoyServiceId(containerId);
  // The engine mounts the "envoy" volume from the directory of the sidecar's main container.
  const std::string mainContainerId = getMainFromSideTaskContainerId(sidecarName);
  auto sidecar = envoySidecar(s, containerId, mainContainerId, ports, microVMAddr);
  if (!sidecar) {
    log::Printf("[ENVOY] Refusing sidecar configuration: {}", sidecar.error());
    return Fail(sidecar.error());
  }
  // The files must be in place before the container starts, since it mounts this directory. The
  // flag covers only the bootstrap, not the dynamic files.
  auto mainChanged =
      writeEnvoyConfigFiles(*sidecar, HostVolumePathPrefix() + "/" + mainContainerId + "/envoy");
  if (!mainChanged) return Fail(mainChanged.error());

  const openapi::ListServicesResponseService record =
      envoySidecarService(s, *sidecar, engine.GetPlatformImage("ENVOY"));
  // Asked even when the bootstrap changed, because this call also removes an old container that
  // has to be replaced.
  auto restart = engine.NeedsContainerRestart(record, sidecarName, freshStart, false);
  if (!restart) {
    log::Printf("[ENVOY] Failed to check if container {} is running: {}", sidecarName,
                restart.error());
    return Fail(restart.error());
  }
  // Adding a link rewrites only dynamic files, so both flags are false and the running proxy is
  // left alone.
  if (!*mainChanged && !*restart) {
    log::Printf("[ENVOY] Sidecar container {} already running: no need to start it again.",
                sidecarName);
    return {};
  }
  log::Printf("[ENVOY] Start sidecar container {}", sidecarName);
  if (auto run = engine.RunContainer(record, sidecarName, managed, false, unlessStopped()); !run) {
    log::Printf("[ENVOY] Failed to start container: {}", run.error());
    return Fail(run.error());
  }
  return {};
}

Result<std::string> GetEnvoyIpAddress(ProxyContainerEngine& engine,
                                      const std::string& containerId) {
  auto address = engine.GetContainerIpAddress(GetEnvoyServiceId(containerId));
  if (!address) {
    log::Printf("[ENVOY] Failed to get container IP Address: {}", address.error());
    return Fail(address.error());
  }
  return address;
}

// Both results are dropped, so the stop is attempted even if deleting the hash failed.
void StopEnvoyProxy(ProxyContainerEngine& engine, const std::string& containerId) {
  const std::string sidecarName = GetEnvoyServiceId(containerId);
  (void)engine.deleteContainerHash(sidecarName);
  (void)engine.StopContainer(sidecarName, false, false);
}

}  // namespace kestovan::docker
