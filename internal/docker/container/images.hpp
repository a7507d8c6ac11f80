// internal/docker/container/images.hpp
//
// Which image a container runs and how it gets onto the host.
//   - Platform images: <registry>/<name>:<version>, each part from its variable when that is
//     set, even to the empty text, else the built-in default: KESTOVAN_MARKETPLACE_REGISTRY,
//     KESTOVAN_DOCKER_<KIND>_IMAGE and KESTOVAN_DOCKER_<KIND>_IMAGE_VERSION, read at every use.
//   - A service's own image: Image ":" ImageVersion of its docker configuration, behind the
//     private registry of its clear credentials when it has one ("login" and "registry", the
//     registry without "https://", "http://" and a trailing "/").
//   - PullImage: without force an image the engine lists is not pulled again; a private image
//     is pulled with the registry password fetched from the secret store for the pull only.
//     A failure reported inside the pull's progress fails the pull, so a stale local tag never
//     runs in place of the image asked for.
// The registry password and the credential record are never logged. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/container/pull_image_info.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// KESTOVAN_MARKETPLACE_REGISTRY when set (even empty), else the deployment's default.
std::string GetMarketplaceRegistry();

// The platform image of `kind`, the <X> of KESTOVAN_DOCKER_<X>_IMAGE: "ENVOY", "HAPROXY",
// "NGINX", "GIT", "MIMIR", "ALERTMANAGER", "PROMETHEUS", "VECTOR", "VICTORIALOGS",
// "BACKUP_VOLUME", as a docker configuration names it: Image "<registry>/<name>" and its
// version apart. A kind without built-in defaults takes its variables only.
ContainerOperations::PlatformImage GetPlatformImage(std::string_view kind);
// "<registry>/<name>:<version>" of `kind`.
std::string PlatformImageReference(std::string_view kind);

struct PrivateRegistryInfo {
  std::string Login;
  std::string Registry;  // host and optional path, no scheme, no trailing "/"
  std::map<std::string, std::string> EncryptedValues;
  std::string SecretUuid;
};

// The private registry of a configuration marked private whose clear credentials name both a
// login and a registry; nothing otherwise.
std::optional<PrivateRegistryInfo> getPrivateRegistryInfo(
    const openapi::ServiceConfigurationDockerSchema& configuration);

// The image reference of a service's docker configuration.
std::string ServiceImageReference(const openapi::ServiceConfigurationDockerSchema& configuration);

// Pulls `info.Image` (see above). Errors: "failed to get secrets: %v" when the registry
// password cannot be fetched, otherwise the engine's ("[Docker] Failed to pull image %s: %v"
// is logged).
Result<> PullImage(DockerCLIInterface& engine, OrchestratorClient& orchestrator,
                   const PullImageInfo& info, bool force);

}  // namespace kestovan::docker
