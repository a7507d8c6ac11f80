// internal/docker/lifecycle/ephemeral_container.hpp
//
// One-shot containers and the waits of short-lived ones. A one-shot container joins the
// network of a main container, is pulled (when missing), created, run to its end within a
// time limit and removed; exit code 0 hands its standard output (standard error is not part of
// it) to the caller's ResultLineScanner as it streams from the engine. A failed run keeps
// the container for inspection until the next run of the same name; one that ran out of time
// is stopped first, so a run reported failed does not go on writing.
// Thread-safe: one-shots of different names may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/pull_image_info.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "internal/docker/lifecycle/result_lines.hpp"

namespace kestovan::docker {

// The container's exit code once it no longer runs. Past `timeout`: "timeout waiting for
// container %s to exit (timeout: %v)" (the timeout as "15m0s").
Result<int64_t> WaitForContainerExit(DockerCLIInterface& engine, const std::string& containerId,
                                     std::chrono::milliseconds timeout);

// Runs `containerId` once on the network of `mainContainerId`; its standard output goes
// through `stdoutLines`.
Result<> CreateEphemeralContainer(DockerCLIInterface& engine, ContainerOperations& containers,
                                  const std::string& containerId,
                                  const std::string& mainContainerId,
                                  const PullImageInfo& pullImageInfo,
                                  const ContainerConfig& containerConfig,
                                  const HostConfig& hostConfig, std::chrono::milliseconds timeout,
                                  ResultLineScanner& stdoutLines);

// Feeds the whole standard output of an ended container to `stdoutLines`; a non-zero exit code
// fails with "container failed with exit code %d[: <standard error>]" (of a long standard
// error, its newest MiB: where the cause was printed).
Result<> GetStdout(DockerCLIInterface& engine, const std::string& containerId,
                   ResultLineScanner& stdoutLines);

}  // namespace kestovan::docker
