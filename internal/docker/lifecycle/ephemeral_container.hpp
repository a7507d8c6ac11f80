// internal/docker/lifecycle/ephemeral_container.hpp
//
// One-shot containers and the waits of short-lived ones. A one-shot container joins the
// network of a main container, is pulled (when missing), created, run to its end within a
// time limit and removed; exit code 0 hands back its standard output (standard error is not
// part of it), from which the caller picks a value with GetValueFromStdout. A failed run keeps
// the container for inspection until the next run of the same name; one that ran out of time
// is stopped first, so a run reported failed does not go on writing.
// Thread-safe: one-shots of different names may run at once.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/pull_image_info.hpp"
#include "internal/docker/engine/docker_cli.hpp"

namespace kestovan::docker {

// The container's exit code once it no longer runs. Past `timeout`: "timeout waiting for
// container %s to exit (timeout: %v)" (the timeout as "15m0s").
Result<int64_t> WaitForContainerExit(DockerCLIInterface& engine, const std::string& containerId,
                                     std::chrono::milliseconds timeout);

// Runs `containerId` once on the network of `mainContainerId` and returns its standard output.
Result<std::string> CreateEphemeralContainer(
    DockerCLIInterface& engine, ContainerOperations& containers, const std::string& containerId,
    const std::string& mainContainerId, const PullImageInfo& pullImageInfo,
    const ContainerConfig& containerConfig, const HostConfig& hostConfig,
    std::chrono::milliseconds timeout);

// The standard output of an ended container (its newest MiB when longer: results are printed
// last); a non-zero exit code fails with "container failed with exit code %d[: <standard
// error>]".
Result<std::string> GetStdout(DockerCLIInterface& engine, const std::string& containerId);

// Capture group 1 of `re` on the first line of `output` it matches (lines end at "\n", a "\r"
// before it is dropped; a line may take 65,536 bytes with its "\n").
Result<std::string> GetValueFromStdout(std::string_view output, const RE2& re);

}  // namespace kestovan::docker
