// internal/docker/lifecycle/health_check.hpp
//
// Health checks of replica containers: commands run inside the container at a fixed interval,
// each with an expected exit code. While a replica is "DEPLOYED" one task per check probes it
// (each probe runs the command under its deadline on that same task, and the engine calls end
// when the deadline passes), reports every probe to the orchestrator and, after `Retries`
// failures in a row, applies the check's restart policy:
// "on-failure" only stops the container, so the engine event listener restarts it under the
// service's policy; any other policy stops it on purpose and removes it.
//
// The checks that run are the service's checks with their command placeholders replaced;
// their structure hashes, kept per container, tell a synchronisation whether to restart the
// tasks. Checks whose tasks were stopped (clean-up, re-creation, give-up) count as changed, so
// they come back at the next synchronisation.
//
// The probe tables live in lifecycle_state.hpp (StopHealthChecksForContainer,
// GetFailingHealthChecks). The check tasks belong to their HealthChecker: destroying it
// cancels them and waits until they have ended. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task_group.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The checks with every element of their command lists interpolated (a placeholder whose
// variable is unknown or empty stays as written): what probes and start-up checks run.
std::vector<openapi::ServiceHealthCheck> InterpolateHealthChecks(
    const interpolations::Interpolation& interpolation,
    const std::vector<openapi::ServiceHealthCheck>& checks);

struct ExecResult {
  bool passed = false;  // exit code equals the check's expected one
  int32_t exitCode = -1;
};

class HealthChecker {
 public:
  struct Options {
    std::chrono::milliseconds execPollInterval{100};
    // Probe deadline and pause between probes when the check's own value is below 1 s.
    std::chrono::milliseconds defaultTimeout{5000};
    std::chrono::milliseconds defaultInterval{5000};
    // Deadline of each probe report, so a hung orchestrator cannot stall a check.
    std::chrono::milliseconds reportTimeout{0};  // 0: the process-wide request time limit
  };

  HealthChecker(DockerCLIInterface& engine, ContainerOperations& containers,
                OrchestratorClient& orchestrator);
  HealthChecker(DockerCLIInterface& engine, ContainerOperations& containers,
                OrchestratorClient& orchestrator, Options options);

  // Brings the check tasks of `replica.ContainerId` in line with the service.
  void SyncHealthChecksForContainer(const openapi::ListServicesResponseService& s,
                                    const openapi::ListServiceResponseReplica& replica);
  // Fresh state and one task per check. `restartPolicy` is not used. `declared`, when given,
  // holds the checks as the service declares them (placeholders unreplaced), in the order of
  // `healthChecks`: their commands are what the log lines show, since replaced values may be
  // secrets.
  void StartHealthChecksForContainer(const std::string& containerId,
                                     const std::vector<openapi::ServiceHealthCheck>& healthChecks,
                                     const openapi::ServiceDeploymentRestartPolicy& restartPolicy,
                                     const openapi::ListServicesResponseService& service,
                                     const std::vector<openapi::ServiceHealthCheck>& declared = {});

  // Runs the check's command in the container under `ctx`; an error when it could not run or
  // `ctx` ended first (the command may then still run in the container). `shown` is the
  // command the log line shows (empty: the command run).
  Result<ExecResult> ExecHealthCheckCommand(const Context& ctx, const std::string& containerId,
                                            const openapi::ServiceHealthCheck& hc,
                                            const std::vector<std::string>& shown = {});
  // The exit code of `cmd` run in the container; its output is read and dropped.
  Result<int32_t> execCommandInContainer(const Context& ctx, const std::string& containerId,
                                         const std::vector<std::string>& cmd,
                                         const std::vector<std::string>& shown = {});

  void healthCheckRestartContainer(const std::string& containerId,
                                   const std::string& restartPolicy);

 private:
  void runCheckLoop(const Context& ctx, const std::string& containerId,
                    const openapi::ServiceHealthCheck& hc, const std::vector<std::string>& shown,
                    const openapi::ListServicesResponseService& service);

  DockerCLIInterface& engine_;
  ContainerOperations& containers_;
  OrchestratorClient& orchestrator_;
  Options options_;
  TaskGroup checks_;  // the check loops; last, so they end before the members they read
};

}  // namespace kestovan::docker
