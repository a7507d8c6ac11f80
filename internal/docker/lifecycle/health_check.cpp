/*
 * Keeps probe tasks running for a container's health checks and turns their results into state,
 * reports and container stops. A synchronisation fills in the commands, hashes the checks,
 * compares the hashes with those stored in the container's watch, and starts, restarts or stops
 * the tasks accordingly. A started task loops over probe, state update, report, possible restart
 * policy and pause, until its context ends or its state entry is gone. The synchronising caller
 * and the tasks share the per-container watch and health state, so a watch must be registered and
 * a fresh state stored before the tasks are spawned.
 */
#include "internal/docker/lifecycle/health_check.hpp"

#include <mutex>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/http/http.hpp"
#include "internal/utils/structhash/struct_hash.hpp"

namespace kestovan::docker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Held through a whole synchronisation, so two synchronisations never stop and start tasks at
// once.
std::mutex& lastHealthCheckConfigMu() {
  // One mutex for the whole process, shared by all HealthChecker instances. It is allocated and
  // never freed, so it stays usable while other static objects are being destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}

// Hashes keep the order of the checks, so swapping two checks counts as a change. They cover the
// filled-in command, so a new variable value used in a command changes them too. The first check
// that cannot be hashed fails the whole list.
Result<std::vector<std::string>> CheckHashes(const std::vector<RunnableHealthCheck>& checks) {
  std::vector<std::string> hashes;
  for (const auto& runnable : checks) {
    auto hash = structhash::GetStructHash(runnable.check);
    if (!hash) return Fail(hash.error());
    hashes.push_back(std::to_string(*hash));
  }
  return hashes;
}

// Carries the outcome of one probe out of the state update, so that the report and the container
// stop happen after the update has returned.
struct ProbeReport {
  int32_t exitCode = -1;
  int32_t retries = 0;
  bool isTimeout = false;
  bool success = false;
  bool applyPolicy = false;
};

}  // namespace

std::vector<RunnableHealthCheck> InterpolateHealthChecks(
    const interpolations::Interpolation& interpolation,
    const std::vector<openapi::ServiceHealthCheck>& checks) {
  std::vector<RunnableHealthCheck> runnable;
  for (const auto& declared : checks) {
    // Both fields start from the declared command; the loop below then rewrites the one in check,
    // leaving shown with its placeholders.
    RunnableHealthCheck copy{.check = declared, .shown = declared.Exec.Command};
    for (auto& element : copy.check.Exec.Command) element = interpolation.ComputeText(element);
    runnable.push_back(std::move(copy));
  }
  return runnable;
}

HealthChecker::HealthChecker(DockerCLIInterface& engine, ContainerOperations& containers,
                             OrchestratorClient& orchestrator)
    : HealthChecker(engine, containers, orchestrator, Options{}) {}

HealthChecker::HealthChecker(DockerCLIInterface& engine, ContainerOperations& containers,
                             OrchestratorClient& orchestrator, Options options)
    : engine_(engine), containers_(containers), orchestrator_(orchestrator), options_(options) {
  // Zero or a negative value is replaced here, once, so later code can use reportTimeout as it is.
  if (options_.reportTimeout.count() <= 0) {
    options_.reportTimeout = std::chrono::duration_cast<milliseconds>(http::RequestTimeLimit());
  }
}

Result<std::vector<RunnableHealthCheck>> HealthChecker::HealthChecksToRun(
    const openapi::ListServicesResponseService& s, const std::string& containerId) {
  if (s.HealthChecks.empty()) return std::vector<RunnableHealthCheck>{};
  auto interpolation = containers_.GetServiceInterpolation(s, containerId);
  if (!interpolation) return Fail(interpolation.error());
  return InterpolateHealthChecks(*interpolation, s.HealthChecks);
}

void HealthChecker::SyncHealthChecksForContainer(
    const openapi::ListServicesResponseService& s,
    const openapi::ListServiceResponseReplica& replica) {
  // Tested before the checks are filled in, so a service with a cron expression never has its
  // variables read for this. When filling in fails, tasks already running are left as they are.
  if (!s.CronExpression.empty()) return;
  auto checks = HealthChecksToRun(s, replica.ContainerId);
  if (!checks) {
    log::Printf("[HealthCheck] Failed to get service interpolation: {}", checks.error());
    return;
  }
  SyncHealthChecksForContainer(s, replica, std::move(*checks));
}

void HealthChecker::SyncHealthChecksForContainer(const openapi::ListServicesResponseService& s,
                                                 const openapi::ListServiceResponseReplica& replica,
                                                 std::vector<RunnableHealthCheck> checks) {
  // Repeated because callers can enter here directly with checks they already hold.
  if (!s.CronExpression.empty()) return;
  const std::string& containerId = replica.ContainerId;
  auto hashes = CheckHashes(checks);
  if (!hashes) {
    log::Printf("[HealthCheck] Failed to hash health checks for container {}: {}", containerId,
                hashes.error());
    return;
  }

  // The watch is read under the lock, so the decision below still holds against other
  // synchronisations when tasks are stopped and started. Hashing is done before, as it needs no
  // shared state.
  std::lock_guard lock(lastHealthCheckConfigMu());
  const ContainerWatchState watch = GetContainerWatch(containerId);
  // A dead container the listener gave up on must not be probed (and reported failed, or
  // removed by the check's policy) until it is cleaned up or created again.
  if (watch.givenUp) return;
  const bool hadHashes = watch.hashes.has_value();
  // Tasks that were stopped since (clean-up, re-creation) must come back even when the checks
  // themselves are the same.
  const bool changed = !hadHashes || *watch.hashes != *hashes || !watch.live;

  if (replica.DesiredState != openapi::kDeploymentStateDeployed) {
    StopHealthChecksForContainer(containerId, true);
    return;
  }
  if (!s.HealthChecks.empty() && changed) {
    // The old tasks are stopped first, so that the old and new loops do not both count failures
    // for the same check name.
    if (hadHashes) StopHealthChecksForContainer(containerId, false);
    StartHealthChecksForContainer(containerId, checks, s.RestartPolicy, s);
    // Stored for the next synchronisation, which leaves the tasks alone if it computes the same
    // hashes while they are live.
    SetContainerWatchHashes(containerId, std::move(*hashes));
    return;
  }
  if (s.HealthChecks.empty() && hadHashes && !watch.hashes->empty()) {
    log::Printf("[HealthCheck] All health checks removed for container {}, stopping health checks",
                containerId);
    StopHealthChecksForContainer(containerId, true);
  }
}

void HealthChecker::StartHealthChecksForContainer(
    const std::string& containerId, const std::vector<RunnableHealthCheck>& healthChecks,
    const openapi::ServiceDeploymentRestartPolicy& /*restartPolicy*/,
    const openapi::ListServicesResponseService& service) {
  // The context descends from the task group's, so the loops end either through the cancel
  // function handed to the watch or with the group. If the watch is refused, the context is
  // cancelled at once and no task starts.
  auto [ctx, cancel] = Context::WithCancel(checks_.context());
  if (!SetContainerWatch(containerId, cancel)) {
    cancel();
    return;
  }

  // Must be stored before the tasks are spawned: a loop whose check name is not found in the state
  // ends without reporting. Entries are keyed by name, so two checks with the same name share one
  // failure count.
  ContainerHealthState state;
  for (const auto& hc : healthChecks) state.Checks[hc.check.Name] = HealthCheckState{};
  PutContainerHealthState(containerId, std::move(state));

  log::Printf("[HealthCheck] Starting health checks for container {}", containerId);
  for (const auto& hc : healthChecks) {
    checks_.Spawn(
        "health-check " + containerId + " " + hc.check.Name,
        [this, ctx, containerId, hc, service] { runCheckLoop(ctx, containerId, hc, service); });
  }
}

void HealthChecker::runCheckLoop(const Context& ctx, const std::string& containerId,
                                 const RunnableHealthCheck& runnable,
                                 const openapi::ListServicesResponseService& service) {
  const openapi::ServiceHealthCheck& hc = runnable.check;
  // A value of 0 or less selects the default, 5000 ms unless the options change it; a value of 2
  // gives 2000 ms.
  const milliseconds timeout =
      hc.TimeoutSeconds < 1 ? options_.defaultTimeout : milliseconds(seconds(hc.TimeoutSeconds));
  const milliseconds interval =
      hc.IntervalSeconds < 1 ? options_.defaultInterval : milliseconds(seconds(hc.IntervalSeconds));
  while (!ctx.Done()) {
    auto [probeCtx, releaseProbe] = Context::WithTimeout(ctx, timeout);
    const Result<ExecResult> result = ExecHealthCheckCommand(probeCtx, containerId, runnable);
    // Read before releaseProbe(), since releasing ends the context and would make a probe that
    // finished in time look expired. A probe that returned a result is judged by its exit code
    // even if the deadline has passed by now.
    const bool deadlinePassed = probeCtx.Done();
    releaseProbe();
    // A probe cut short because the checks were stopped says nothing about the container, so it is
    // neither counted nor reported.
    if (ctx.Done()) return;

    // A probe that ran out of time counts as a timeout, whatever the command does later.
    const bool timedOut = deadlinePassed && !result.has_value();
    ProbeReport report;
    const bool found = UpdateHealthCheckState(containerId, hc.Name, [&](HealthCheckState& st) {
      if (timedOut) {
        st.Retries++;
        st.LastSuccess = false;
        st.LastError = "health check [" + hc.Name + "] timed out";
        log::Printf("[HealthCheck] Container {} (check {}) timed out, retries: {}", containerId,
                    hc.Name, st.Retries);
        report = {.exitCode = -1, .retries = st.Retries, .isTimeout = true};
      } else if (result.has_value() && result->passed) {
        // Failures clear LastSuccess, so the first pass after a failure resets the count and the
        // passes that follow have nothing to reset.
        if (!st.LastSuccess) {
          st.Retries = 0;
          st.LastSuccess = true;
          st.LastError.clear();
        }
        report = {.exitCode = result->exitCode, .retries = st.Retries, .success = true};
      } else {
        st.Retries++;
        st.LastSuccess = false;
        const int32_t exitCode = result.has_value() ? result->exitCode : -1;
        st.LastError =
            result.has_value() ? "health check [" + hc.Name + "] failed" : result.error().message();
        log::Printf("[HealthCheck] Container {} (check {}) failed with exit code {}, retries: {}",
                    containerId, hc.Name, exitCode, st.Retries);
        report = {.exitCode = exitCode, .retries = st.Retries};
      }
      // With hc.Retries at 3, the third failure in a row reports 3 retries and sets applyPolicy;
      // the stored count then returns to 0, and the next failure counts as 1. The report took its
      // number before the reset. With 1 or less, the first failure is enough.
      if (!report.success && st.Retries >= hc.Retries) {
        log::Printf(
            "[HealthCheck] Max retries reached for container {} (check {}), applying restart "
            "policy",
            containerId, hc.Name);
        st.Retries = 0;
        report.applyPolicy = true;
      }
      st.LastChecked = std::chrono::system_clock::now();
    });
    if (!found) return;

    const std::string jwt = orchestrator::GetJWT();
    openapi::UpdateServiceHealthCheckForInstanceContainerRequest request;
    request.Jwt = jwt;
    request.JobId = service.JobId;
    request.ContainerId = containerId;
    request.HealthCheckStatus.ExitCode = report.exitCode;
    request.HealthCheckStatus.Retries = report.retries;
    request.HealthCheckStatus.Attempts = report.retries;
    request.HealthCheckStatus.Name = hc.Name;
    request.HealthCheckStatus.IsTimeout = report.isTimeout;
    request.HealthCheckStatus.Success = report.success;
    {
      // Derived from the group's context rather than ctx, so stopping this container's checks does
      // not cut off a report under way. The result is dropped: a failed report changes neither the
      // count nor the loop.
      auto [reportCtx, releaseReport] =
          Context::WithTimeout(checks_.context(), options_.reportTimeout);
      (void)orchestrator_.UpdateServiceHealthCheck(
          reportCtx, request, {{"x-jwt-token", jwt}, {"x-job-id", service.JobId}});
      releaseReport();
    }
    // Comes after the report, so the failure is sent before the container is stopped.
    if (report.applyPolicy) healthCheckRestartContainer(containerId, hc.RestartPolicy);

    // The pause starts after the probe and report, so with an interval of 10 s and a probe of 2 s,
    // probes begin at least 12 s apart. It is cut short when the checks are stopped.
    if (!ctx.SleepFor(interval)) return;
  }
}

Result<ExecResult> HealthChecker::ExecHealthCheckCommand(const Context& ctx,
                                                         const std::string& containerId,
                                                         const RunnableHealthCheck& hc) {
  auto exitCode = execCommandInContainer(ctx, containerId, hc.check.Exec.Command, hc.shown);
  if (!exitCode) return Fail(exitCode.error());
  // The expected code need not be 0: a check expecting 1 passes on 1 and fails on 0.
  return ExecResult{.passed = *exitCode == hc.check.Exec.ExitCode, .exitCode = *exitCode};
}

Result<int32_t> HealthChecker::execCommandInContainer(const Context& ctx,
                                                      const std::string& containerId,
                                                      const std::vector<std::string>& cmd,
                                                      const std::vector<std::string>& shown) {
  // Without shown, cmd itself is logged, so a caller whose cmd holds filled-in values has to pass
  // the declared form as well.
  log::Printf("[HealthCheck] Executing command in container {}: {}", containerId,
              text::FormatList(shown.empty() ? cmd : shown));
  ExecConfig config;
  config.Cmd = cmd;
  config.AttachStdout = true;
  config.AttachStderr = true;
  config.Tty = false;
  auto created = engine_.ContainerExecCreate(ctx, containerId, config);
  if (!created) return Fail(created.error());
  // The attach starts the command and reads its output to the end: a check that prints a lot
  // must not block on a full pipe. What it printed is not looked at.
  auto attached = engine_.ContainerExecAttach(ctx, created->ID, ExecStartCheck{});
  if (!attached) return Fail(attached.error());
  // The exit code is taken once the engine says the command is no longer running. If the context
  // ends during the wait, its error is returned, which runCheckLoop counts as a timeout when the
  // probe's deadline was the cause.
  while (true) {
    auto inspected = engine_.ContainerExecInspect(ctx, created->ID);
    if (!inspected) return Fail(inspected.error());
    if (!inspected->Running) return inspected->ExitCode;
    if (!ctx.SleepFor(options_.execPollInterval)) return Fail(*ctx.Err());
  }
}

// Runs on the check's own task, and the result of the stop is dropped. If the loop is not stopped
// as well, it keeps probing, and another full run of failures applies the policy again.
void HealthChecker::healthCheckRestartContainer(const std::string& containerId,
                                                const std::string& restartPolicy) {
  const bool automaticRestart = restartPolicy == openapi::kServiceHealthCheckRestartPolicyOnFailure;
  log::Printf("[HealthCheck] Stop container {}, automatic restart: {}", containerId,
              text::FormatBool(automaticRestart));
  (void)containers_.StopContainer(containerId, automaticRestart, true);
}

}  // namespace kestovan::docker
