// internal/docker/container/container_config.hpp
//
// The engine configuration of a platform container, derived from its service description:
// image, host name, labels, environment, command, limits, PID and network mode, GPU request and
// published ports. Mounts are added by RunContainer, since they need the service files written
// first.
//   - Environment: the service's variables in their order, each as NAME=value, leaving out every
//     variable without a name (the engine refuses "=value" and the container would never
//     start); when one of those is a secret, a line names the service, never the value.
//   - Command: the docker configuration's Command and Args are each a JSON list of texts. The
//     list is decoded first and the %NAME% placeholders are replaced in each element after, so
//     a value can neither break the decoding nor add arguments.
//   - Limits: CpuLimit millicores become nano-CPUs (as a double, truncated), MemoryLimitMiB
//     becomes bytes (in single precision, truncated); zero or less sets no limit.
//   - Ports: the platform load balancer and mesh sidecars publish each of their ports on
//     0.0.0.0 under the same number; the log shipper's client publishes 6000/tcp on 127.0.0.1;
//     nothing else publishes. A "custom-load-balancer" runs in the host's network.
// Pure apart from its log lines; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/service_variables.hpp"
#include "internal/docker/engine/engine_types.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

inline constexpr char kCustomLoadBalancerServiceId[] = "custom-load-balancer";
inline constexpr char kLoadBalancerServiceId[] = "load-balancer";
inline constexpr char kVectorClientServiceId[] = "monitoring-vector-client";

struct ContainerSpec {
  ContainerConfig config;
  HostConfig hostConfig;
};

struct ContainerSpecInput {
  const openapi::ListServicesResponseService& service;
  const std::string& containerId;
  const ServiceVariables& variables;
  bool managed = false;
  bool aggregateLogs = false;
  const std::optional<RestartPolicy>& restartPolicy;
};

// The command of a docker configuration: the decoded Command followed by the decoded Args,
// absent when both are empty. A list that does not decode fails the build, logged as
// "[Docker] Failed to convert command '%s' to string array: %s" (or "... command args ...")
// with the text as written.
Result<std::optional<std::vector<std::string>>> BuildCommand(
    const openapi::ServiceConfigurationDockerSchema& docker,
    const interpolations::Interpolation& interpolation);

// Everything but the mounts. Fails on the command (above) or on a port the engine's notation
// does not take ("[Docker] Launch error: %v").
Result<ContainerSpec> BuildContainerSpec(const ContainerSpecInput& input);

}  // namespace kestovan::docker
