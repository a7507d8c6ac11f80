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
// The checks that run, in the probes as in the start-up checks of a replica run, are the
// service's checks with their command placeholders replaced (HealthChecksToRun); log lines
// show the commands as declared, since the filled values may be secrets. Their structure
// hashes, kept with the container's watch, tell a synchronisation whether to restart the
// tasks. Checks whose tasks were stopped (clean-up, re-creation) count as changed, so they
// come back at the next synchronisation; a container the event listener gave up on gets none
// until it is cleaned up or created again.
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

// A check as it runs in a container: `check` with every element of its command list
// interpolated (a placeholder whose variable is unknown or empty stays as written), and
// `shown`, the command as declared, which is what log lines show.
struct RunnableHealthCheck {
  openapi::ServiceHealthCheck check;
  std::vector<std::string> shown;
};

std::vector<RunnableHealthCheck> InterpolateHealthChecks(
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

  // The service's checks as they run in `containerId`, interpolated with the service's
  // variables (GetServiceInterpolation, which reads its secret variables: its error is
  // returned). A service without checks needs no variables.
  Result<std::vector<RunnableHealthCheck>> HealthChecksToRun(
      const openapi::ListServicesResponseService& s, const std::string& containerId);

  // Brings the check tasks of `replica.ContainerId` in line with the service.
  void SyncHealthChecksForContainer(const openapi::ListServicesResponseService& s,
                                    const openapi::ListServiceResponseReplica& replica);
  // The same with `checks`, what HealthChecksToRun just gave for this service and container: a
  // run that filled them for its start-up checks does not read the service's variables again.
  void SyncHealthChecksForContainer(const openapi::ListServicesResponseService& s,
                                    const openapi::ListServiceResponseReplica& replica,
                                    std::vector<RunnableHealthCheck> checks);
  // Fresh state and one task per check; nothing when the container was given up.
  // `restartPolicy` is not used.
  void StartHealthChecksForContainer(const std::string& containerId,
                                     const std::vector<RunnableHealthCheck>& healthChecks,
                                     const openapi::ServiceDeploymentRestartPolicy& restartPolicy,
                                     const openapi::ListServicesResponseService& service);

  // Runs the check's command in the container under `ctx`; an error when it could not run or
  // `ctx` ended first (the command may then still run in the container). The log line shows
  // the declared command.
  Result<ExecResult> ExecHealthCheckCommand(const Context& ctx, const std::string& containerId,
                                            const RunnableHealthCheck& hc);
  // The exit code of `cmd` run in the container; its output is read and dropped.
  Result<int32_t> execCommandInContainer(const Context& ctx, const std::string& containerId,
                                         const std::vector<std::string>& cmd,
                                         const std::vector<std::string>& shown = {});

  void healthCheckRestartContainer(const std::string& containerId,
                                   const std::string& restartPolicy);

 private:
  void runCheckLoop(const Context& ctx, const std::string& containerId,
                    const RunnableHealthCheck& hc,
                    const openapi::ListServicesResponseService& service);

  DockerCLIInterface& engine_;
  ContainerOperations& containers_;
  OrchestratorClient& orchestrator_;
  Options options_;
  TaskGroup checks_;  // the check loops; last, so they end before the members they read
};

}  // namespace kestovan::docker
