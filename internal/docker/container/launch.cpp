// Client::RunContainer and Client::LaunchContainer: a platform container from its service
// description.
#include <future>

#include "internal/base/log.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/container/container_config.hpp"
#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/images.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/container/service_files.hpp"
#include "internal/metadata/path_component.hpp"

namespace kestovan::docker {
namespace {

// Every outside value RunContainer will turn into a path component, checked before anything
// is written, stopped or created.
Result<> CheckPathComponents(const openapi::ListServicesResponseService& service,
                             const std::string& containerId, const std::string& mainContainerId) {
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    return checked;
  }
  for (const auto& file : service.Files) {
    if (auto path = ServiceFileHostPath(file, mainContainerId); !path) return Fail(path.error());
  }
  for (const auto& volume : service.Volumes) {
    if (!volume.SharedVolumeNfsUuid.empty() || !volume.FullHostPath.empty()) continue;
    if (!volume.PersistentSharedVolumeUuid.empty()) {
      auto path = GetPersistentSharedVolumeFullHostPath(volume.PersistentSharedVolumeUuid);
      if (!path) return Fail(path.error());
    } else if (auto checked = metadata::CheckPathComponent("volume name", volume.Name); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace

Result<> Client::RunContainer(const openapi::ListServicesResponseService& service,
                              const std::string& containerId, bool managed, bool aggregateLogs,
                              const std::optional<RestartPolicy>& restartPolicy) {
  const std::string mainContainerId = getMainFromSideTaskContainerId(containerId);
  if (auto checked = CheckPathComponents(service, containerId, mainContainerId); !checked) {
    log::Printf("[Docker] Launch error: {}", checked.error());
    return checked;
  }

  auto hash = computeServiceHash(service);
  if (!hash) {
    log::Printf("[Docker] Failed to compute service hash: {}", hash.error());
    return Fail(hash.error());
  }
  auto variables = GetServiceVariables(*orchestratorClient_, service);
  if (!variables) {
    log::Printf("[Docker] Failed to get service interpolation: {}", variables.error());
    return Fail(variables.error());
  }
  auto spec = BuildContainerSpec({.service = service,
                                  .containerId = containerId,
                                  .variables = *variables,
                                  .managed = managed,
                                  .aggregateLogs = aggregateLogs,
                                  .restartPolicy = restartPolicy});
  if (!spec) return Fail(spec.error());

  // The hash above covers the service's own volumes only; its files are mounted after them.
  auto fileVolumes =
      createFiles(service.Files, mainContainerId, variables->interpolation, commandExecutor_.get());
  if (!fileVolumes) {
    log::Printf("[Docker] Failed to create files: {}", fileVolumes.error());
    return Fail(fileVolumes.error());
  }
  std::vector<openapi::ServiceVolumeSchema> volumes = service.Volumes;
  volumes.insert(volumes.end(), fileVolumes->begin(), fileVolumes->end());
  for (const auto& volume : volumes) {
    if (!volume.SharedVolumeNfsUuid.empty()) continue;
    auto source = ComputeVolumeHostPath(VolumeHostPath::Of(volume), mainContainerId);
    if (!source) {
      log::Printf("[Docker] Failed to compute volume host path: {}", source.error());
      return Fail(source.error());
    }
    spec->hostConfig.Mounts.push_back({.Type = "bind", .Source = *source, .Target = volume.Path});
  }

  // Every launch pulls. The pull waits on the registry while the removal of the earlier
  // container and the network wait on the engine, so it runs beside them; the create waits for
  // it, and its error is reported after the network's, as if they had run one after the other.
  std::future<Result<>> pulled = std::async(std::launch::async, [&] {
    return PullImage({.ServiceUuid = service.ServiceUuid,
                      .ServiceConfiguration = service.ServiceConfiguration.Docker,
                      .Image = spec->config.Image,
                      .WorkspaceUuid = service.WorkspaceUuid,
                      .EnvironmentUuid = service.EnvironmentUuid},
                     true);
  });
  // A container that stays in place makes the create below fail on the name.
  (void)StopContainer(containerId, false, true);

  auto id = LaunchContainer(Context::Background(), service, spec->config, spec->hostConfig,
                            containerId, mainContainerId, pulled, *variables);
  if (!id) {
    log::Printf("[Docker] Launch error: {}", id.error());
    return Fail(id.error());
  }
  if (auto stored = writeContainerHash(containerId, *hash); !stored) {
    log::Printf("[Docker] Failed to set container hash: {}", stored.error());
    return stored;
  }
  log::Printf("[Docker] Container launched: {}", *id);
  return {};
}

Result<std::string> Client::LaunchContainer(
    const Context& ctx, const openapi::ListServicesResponseService& service,
    const ContainerConfig& config, const HostConfig& hostConfig, const std::string& containerName,
    const std::string& mainContainerName, std::future<Result<>>& pull,
    const ServiceVariables& variables) {
  if (auto network = EnsureContainerNetwork(mainContainerName); !network) {
    return Fail(network.error());
  }
  if (auto pulled = pull.get(); !pulled) {
    log::Printf("[Docker] Failed to pull image: {}", pulled.error());
    return Fail(pulled.error());
  }
  NetworkingConfig networking;
  if (service.ServiceId != kCustomLoadBalancerServiceId) {
    networking.EndpointsConfig[mainContainerName] = {};
  }
  // The engine's errors quote the environment or the command ("invalid environment variable:
  // ...", "exec: ...: not found"), which may hold a secret.
  auto created =
      dockerClient_->ContainerCreate(ctx, config, hostConfig, networking, "", containerName);
  if (!created) return Fail(variables.Masked(created.error()));

  log::Printf("[Docker] Starting container: {}", containerName);
  if (auto started = dockerClient_->ContainerStart(ctx, created->ID, {}); !started) {
    (void)CleanupContainer(containerName, false);
    const Error masked = variables.Masked(started.error());
    log::Printf("[Docker] Failed to start container: {}", masked);
    return Fail(masked);
  }
  return created->ID;
}

}  // namespace kestovan::docker
