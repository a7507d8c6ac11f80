// internal/docker/container/container_operations.hpp
//
// ContainerOperations: what the side tasks, git volumes, event listener and health checks use
// of the container launch, stop and clean-up and of the service variables. docker::Client
// provides these operations; this seam keeps the lifecycle tasks apart from how a container
// is built. Implementations are shared by every task; one container name is worked on by one
// task at a time (the callers' job keys).
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/pull_image_info.hpp"
#include "internal/docker/engine/engine_types.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

class ContainerOperations {
 public:
  virtual ~ContainerOperations() = default;

  // The service's variables, secrets and link variables, as containers see them.
  virtual Result<interpolations::Interpolation> GetServiceInterpolation(
      const openapi::ListServicesResponseService& service, const std::string& mainContainerId) = 0;
  // Builds and starts `containerId` from `service`, replacing an earlier container of that
  // name; on success the container runs.
  virtual Result<> RunContainer(const openapi::ListServicesResponseService& service,
                                const std::string& containerId, bool managed, bool aggregateLogs,
                                const std::optional<RestartPolicy>& restartPolicy) = 0;
  // Stops the container; without `automaticRestart` it is marked as stopped on purpose and
  // removed. A container the engine does not know is no error.
  virtual Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                                 bool ignoreError) = 0;
  // Removes the container with its side tasks, network, health checks and metadata.
  virtual Result<> CleanupContainer(const std::string& containerId, bool cleanVolumes) = 0;
  // Makes sure the network named `containerId` exists.
  virtual Result<> EnsureContainerNetwork(const std::string& containerId) = 0;
  // Pulls the image, with the service's registry credentials; without `force` an image the
  // engine already has is not pulled again.
  virtual Result<> PullImage(const PullImageInfo& info, bool force) = 0;

  // A platform image by the platform image rule: `Image` is <registry>/<name>, `ImageVersion`
  // the version, for `kind` "GIT", "ENVOY", ... (the <X> of KESTOVAN_DOCKER_<X>_IMAGE).
  struct PlatformImage {
    std::string Image;
    std::string ImageVersion;
  };
  virtual PlatformImage GetPlatformImage(const std::string& kind) = 0;
};

}  // namespace kestovan::docker
