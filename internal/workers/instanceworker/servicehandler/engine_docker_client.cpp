/*
 * Carries the service handler's engine calls over to docker::Client and the helpers built on it,
 * converting records where the two sides have their own types. Sidecar, side-task, git volume and
 * clean-up calls pass straight through, while the health check, presence and restart calls reshape
 * the result. Errors from below are handed on as they came, except that a missing container
 * becomes a normal answer of the presence check. The helpers share the one docker::Client given at
 * construction, and with it its engine and orchestrator clients.
 */
#include "internal/workers/instanceworker/servicehandler/engine_docker_client.hpp"

#include "internal/docker/engine/engine_client.hpp"
#include "internal/docker/lifecycle/cron_end.hpp"
#include "internal/docker/proxy/envoy_proxy_engine.hpp"
#include "internal/docker/state/lifecycle_state.hpp"

namespace kestovan::servicehandler {
namespace {

// The same checks in the records of the other side of the seam (both have `check` and `shown`).
template <typename To, typename From>
std::vector<To> ConvertChecks(std::vector<From> checks) {
  // Keeps the order of the checks. The list is taken by value so that its contents can be moved
  // out; callers give theirs up with std::move.
  std::vector<To> converted;
  for (auto& hc : checks) {
    converted.push_back({.check = std::move(hc.check), .shown = std::move(hc.shown)});
  }
  return converted;
}

}  // namespace

// The options reach the health checker alone; the side-task and git runners are made from the
// client's parts only.
EngineDockerClient::EngineDockerClient(docker::Client& client,
                                       docker::HealthChecker::Options healthCheckOptions)
    : client_(client),
      healthChecker_(client.dockerClient(), client, client.orchestratorClient(),
                     healthCheckOptions),
      sideTasks_(client.dockerClient(), client),
      gitVolumes_(client.dockerClient(), client, client.orchestratorClient()) {}

Result<> EngineDockerClient::CleanupContainer(const std::string& containerId, bool cleanVolumes) {
  return client_.CleanupContainer(containerId, cleanVolumes);
}

// An error means the checker gave no verdict. A check that ran and failed comes back as a value
// with passed false, so a caller has to look at passed even when the Result holds a value.
Result<HealthCheckExec> EngineDockerClient::ExecHealthCheckCommand(const Context& ctx,
                                                                   const std::string& containerId,
                                                                   const RunnableHealthCheck& hc) {
  auto ran = healthChecker_.ExecHealthCheckCommand(
      ctx, containerId, docker::RunnableHealthCheck{.check = hc.check, .shown = hc.shown});
  if (!ran) return Fail(ran.error());
  return HealthCheckExec{.passed = ran->passed, .exitCode = ran->exitCode};
}

Result<ContainerPresence> EngineDockerClient::GetContainerPresence(const std::string& containerId) {
  auto inspected = client_.dockerClient().ContainerInspect(Context::Background(), containerId);
  if (!inspected) {
    // cronContainerExists lets a run start only on kAbsent, so other engine errors must stay
    // errors: read as absent, they could start a run over a container that is there.
    if (inspected.error().IsNotFound()) return ContainerPresence::kAbsent;
    return Fail(inspected.error());
  }
  // A reply without a State counts as not running. kExited therefore covers whatever exists but
  // does not run, also a container that was created and never started.
  const bool running = inspected->State && inspected->State->Running;
  return running ? ContainerPresence::kRunning : ContainerPresence::kExited;
}

Result<std::string> EngineDockerClient::GetEnvoyIpAddress(const std::string& containerId) {
  return docker::GetEnvoyIpAddress(client_, containerId);
}

// The first value is isRunning, the second isSuccess; finishContainerRun reads the second as the
// replica's status.
std::pair<bool, bool> EngineDockerClient::GetLocalContainerStatus(const std::string& containerId) {
  docker::LocalContainerStatus status = client_.GetLocalContainerStatus(containerId);
  return {status.isRunning, status.isSuccess};
}

Result<std::vector<RunnableHealthCheck>> EngineDockerClient::HealthChecksToRun(
    const Service& service, const std::string& containerId) {
  auto checks = healthChecker_.HealthChecksToRun(service, containerId);
  if (!checks) return Fail(checks.error());
  return ConvertChecks<RunnableHealthCheck>(std::move(*checks));
}

Result<RestartCheck> EngineDockerClient::NeedsContainerRestart(const Service& service,
                                                               const std::string& containerId,
                                                               bool freshStart, bool isOutdated) {
  // Filled by the client only when its decision read the container's status. With needed false and
  // an observed isSuccess of true the answer is {false, true}; with nothing observed, success
  // stays unset and finishContainerRun asks the engine itself.
  std::optional<docker::LocalContainerStatus> observed;
  auto needed =
      client_.NeedsContainerRestart(service, containerId, freshStart, isOutdated, &observed);
  if (!needed) return Fail(needed.error());
  RestartCheck check{.needed = *needed};
  if (observed) check.success = observed->isSuccess;
  return check;
}

Result<> EngineDockerClient::PullGitVolume(const Service& service, const Replica& replica) {
  return gitVolumes_.PullGitVolume(service, replica);
}

void EngineDockerClient::ReportCronEnd(const std::string& serviceUuid,
                                       const std::string& containerId) {
  docker::ReportCronContainerEnd(client_.dockerClient(), client_.orchestratorClient(), serviceUuid,
                                 containerId);
}

Result<> EngineDockerClient::ReloadEnvoyProxy(
    const Service& service, const std::string& containerId,
    const std::vector<openapi::ServiceDeploymentReplicaPort>& ports, bool freshStart, bool managed,
    const std::string& microVMAddr) {
  return docker::ReloadEnvoyProxy(client_, service, containerId, ports, freshStart, managed,
                                  microVMAddr);
}

Result<> EngineDockerClient::RunContainer(const Service& service, const std::string& containerId,
                                          bool managed, bool aggregateLogs) {
  // The handler's interface has no counterpart for the client's last argument, so it is left
  // unset.
  return client_.RunContainer(service, containerId, managed, aggregateLogs, std::nullopt);
}

Result<> EngineDockerClient::RunPostStartSideTask(const Service& service, const Replica& replica) {
  return sideTasks_.RunPostStartSideTask(service, replica);
}

Result<> EngineDockerClient::RunPreStartSideTask(const Service& service, const Replica& replica) {
  return sideTasks_.RunPreStartSideTask(service, replica);
}

void EngineDockerClient::StopEnvoyProxy(const std::string& containerId) {
  docker::StopEnvoyProxy(client_, containerId);
}

void EngineDockerClient::StopHealthChecksForContainer(const std::string& containerId,
                                                      bool cleanState) {
  docker::StopHealthChecksForContainer(containerId, cleanState);
}

void EngineDockerClient::SyncHealthChecksForContainer(
    const Service& service, const Replica& replica,
    std::optional<std::vector<RunnableHealthCheck>> checks) {
  // No list and an empty list are different requests: without one the checker is called without
  // checks, while an empty one is passed on as the checks to use.
  if (!checks) return healthChecker_.SyncHealthChecksForContainer(service, replica);
  healthChecker_.SyncHealthChecksForContainer(
      service, replica, ConvertChecks<docker::RunnableHealthCheck>(std::move(*checks)));
}

}  // namespace kestovan::servicehandler
