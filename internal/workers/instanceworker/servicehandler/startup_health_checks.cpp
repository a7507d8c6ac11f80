/*
 * Takes a container's checks one at a time through two phases built on the same single run of the
 * command: a polling loop limited by time, then retries limited by count. Both pause through the
 * caller's `sleep`. The error handed back names the check only; exit codes and engine errors seen
 * along the way are dropped.
 */
#include "internal/workers/instanceworker/servicehandler/startup_health_checks.hpp"

#include <chrono>

#include "internal/base/process_stop.hpp"

namespace kestovan::servicehandler {
namespace {

using std::chrono::seconds;

// One run of the check's command, bounded by its time-out when it has one.
Result<HealthCheckExec> execOnce(DockerClient& docker, const std::string& containerId,
                                 const RunnableHealthCheck& check) {
  // Zero or less must not reach WithTimeout: that deadline would already have passed when the
  // command started.
  if (check.check.TimeoutSeconds <= 0) {
    return docker.ExecHealthCheckCommand(Context::Background(), containerId, check);
  }
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), seconds(check.check.TimeoutSeconds));
  auto result = docker.ExecHealthCheckCommand(ctx, containerId, check);
  cancel();
  return result;
}

Result<> executeHealthCheckWithRetry(DockerClient& docker, const std::string& containerId,
                                     const RunnableHealthCheck& runnable,
                                     const retry::SleepFunc& sleep) {
  const openapi::ServiceHealthCheck& check = runnable.check;
  const auto interval = seconds(check.IntervalSeconds > 0 ? check.IntervalSeconds : 0);
  const auto window = seconds(check.InitialDelaySeconds > 0 ? check.InitialDelaySeconds : 0);
  const auto start = std::chrono::steady_clock::now();
  // The window is tested only before a run, so a run or pause may end past it. With a window of 10
  // and an interval of 4, quick failures run at 0, 4 and 8 s, and the retries begin at 12 s. A
  // window of 0 skips the loop.
  while (std::chrono::steady_clock::now() - start < window) {
    auto ran = execOnce(docker, containerId, runnable);
    if (ran && ran->passed) return {};
    // Cut short (the process is stopping): no retries either.
    if (!sleep(interval)) return Failf("health check {} failed", check.Name);
  }
  auto retried = retry::OnError(
      check.Retries, interval,
      [&]() -> Result<> {
        auto ran = execOnce(docker, containerId, runnable);
        // An engine error and a failing exit code both become a failed Result, so either one uses
        // up an attempt.
        if (!ran) return Fail(ran.error());
        if (ran->passed) return {};
        return Failf("health check failed with exit code {}", ran->exitCode);
      },
      sleep);
  if (!retried) return Failf("health check {} failed", check.Name);
  return {};
}

}  // namespace

bool SleepThread(std::chrono::nanoseconds duration) { return ProcessStop().SleepFor(duration); }

Result<> executeHealthChecks(DockerClient& docker, const std::string& containerId,
                             const std::vector<RunnableHealthCheck>& checks,
                             const retry::SleepFunc& sleep) {
  for (const auto& check : checks) {
    if (auto passed = executeHealthCheckWithRetry(docker, containerId, check, sleep); !passed) {
      return passed;
    }
  }
  return {};
}

}  // namespace kestovan::servicehandler
