/*
 * Follows the engine's oom and die events for containers carrying the service label, restarts
 * failed containers within their policy and reports cron ends. StartDockerEventListener subscribes
 * again whenever the stream ends, and HandleEvent takes the container's job key before choosing
 * between the cron and the restart path. Failure counts live in a process-wide table behind a
 * mutex, shared by all listeners. Restarts that failed because the engine was going away wait in
 * pendingRestarts_ and are tried again before the next subscription.
 */
#include "internal/docker/lifecycle/event_listener.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "internal/base/log.hpp"
#include "internal/base/on_exit.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/lifecycle/cron_end.hpp"
#include "internal/docker/lifecycle/restart_policy.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/metadata/container_id.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::docker {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// RetryCount counts failures in the current window and FirstFailureAt is that window's start; both
// start over when the window has passed. Attempts goes on counting across windows and is the
// number reported to the orchestrator.
struct ContainerRetryStatus {
  std::string LastError;
  int32_t RetryCount = 0;
  int32_t Attempts = 0;
  SystemTime FirstFailureAt{};
  SystemTime LastRestartAt{};
};

// Per container name, created at its first counted failure and never removed: a re-created
// container keeps its count within the window.
std::mutex& containerRetryMu() {
  // Allocated once and never freed, so no destructor runs at process exit while another thread may
  // still use it; the table below is held the same way.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ContainerRetryStatus>& containerRetryMap() {
  static auto* table = new std::map<std::string, ContainerRetryStatus>;
  return *table;
}

// A missing attribute and an empty one look the same to the callers: both give an empty string.
std::string Attribute(const EventMessage& event, const std::string& key) {
  auto it = event.Actor.Attributes.find(key);
  return it == event.Actor.Attributes.end() ? std::string() : it->second;
}

// An engine time stamp ("seconds.nanoseconds") for the `since` of a new subscription.
std::string EngineTime(int64_t unixNanos) {
  // The fraction is padded to nine digits: 1500000000123 becomes "1500.000000123", where an
  // unpadded "1500.123" would be a different moment.
  return fmt::format("{}.{:09}", unixNanos / 1000000000, unixNanos % 1000000000);
}

int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether a failed start may be the engine's own trouble rather than the container's: no
// answer at all, or a server error (an engine going down still answers the requests that come
// on connections it already has, with 500).
bool EngineMayBeGoingDown(const Error& error) {
  // An error without an HTTP status means no answer came. With one, 500 or 503 gives true, while
  // 404 or 409 is a real answer about the container and gives false.
  const Error* status = error.Find(ErrorKind::kHttpStatus);
  return status == nullptr || status->code() >= 500;
}

}  // namespace

EventListener::EventListener(DockerCLIInterface& engine, OrchestratorClient& orchestrator)
    : EventListener(engine, orchestrator, Options{}) {}

EventListener::EventListener(DockerCLIInterface& engine, OrchestratorClient& orchestrator,
                             Options options)
    : engine_(engine), orchestrator_(orchestrator), options_(std::move(options)) {
  // Options left unset fall back to the process-wide job manager and the system clock.
  if (options_.jobs == nullptr) options_.jobs = &jobmanager::Default();
  if (!options_.now) options_.now = std::chrono::system_clock::now;
}

// Zero or a negative option selects the general HTTP request limit.
Context::Clock::duration EventListener::reportTimeout() const {
  if (options_.reportTimeout.count() > 0) return options_.reportTimeout;
  return http::RequestTimeLimit();
}

// Blocks until `ctx` is cancelled. An ended or broken stream only leads to a pause and a new
// subscription.
void EventListener::StartDockerEventListener(const Context& ctx) {
  EventsOptions options;
  // Values under one key are alternatives and different keys must all match: container events that
  // are "oom" or "die" and carry the label.
  options.Filters = {
      {"type", {"container"}}, {"event", {"oom", "die"}}, {"label", {kLabelServiceUuid}}};
  // Nanoseconds since the epoch from which events are followed: the listener's start, then
  // just after the last event seen, so nothing is missed while a subscription is (re)made.
  int64_t resumeAt = UnixNanos(std::chrono::system_clock::now());
  // The cron waits started from here end with `ctx`, before the listener returns.
  OnExit waitsEnded([this] { cronWaits_.Wait(); });
  while (true) {
    // Done before subscribing, when no event handler is adding to pendingRestarts_.
    retryPendingRestarts();
    options.Since = EngineTime(resumeAt);
    log::Print("[Events] Started Docker event listener");
    auto streamed = engine_.Events(ctx, options, [&](const EventMessage& event) {
      // One nanosecond past the event keeps it from being delivered again: 5000000007 resumes at
      // "5.000000008". An event without a time leaves the position alone.
      if (event.TimeNano > 0) resumeAt = event.TimeNano + 1;
      if (!event.Action.empty() || !event.Status.empty()) HandleEvent(ctx, event);
      return !ctx.Done();
    });
    if (ctx.Done()) {
      log::Printf("[Events] Docker event listener stopped: {}", *ctx.Err());
      return;
    }
    // Only a cancellation makes the handler stop the stream, so a success is the engine's end.
    if (streamed) {
      log::Print("[Events] Docker events channel closed");
    } else {
      log::Printf("[Events] Docker event error: {}", streamed.error());
    }
    // The engine restarted or the stream broke: restarts and cron ends must keep working, so
    // follow again from the last event seen, after a pause that spares a daemon coming up.
    if (!ctx.SleepFor(options_.resubscribePause)) {
      log::Printf("[Events] Docker event listener stopped: {}", *ctx.Err());
      return;
    }
  }
}

// The key is held until this method returns, so the restart or report runs while no other job has
// the container. With the key taken, a restart event is dropped, but a cron end is handed to a
// waiting task, which keeps the stream moving.
void EventListener::HandleEvent(const Context& ctx, const EventMessage& event) {
  const std::string name = Attribute(event, "name");
  jobmanager::JobKey key(*options_.jobs, name);
  if (!key) {
    log::Printf("[Events] Container {} is already in progress", name);
    if (metadata::IsCron(name)) {
      // The event is captured by copy, since the task outlives this callback.
      cronWaits_.Spawn("cron end " + name, [this, ctx, event] { handleCronWhenFree(ctx, event); });
    }
    return;
  }
  if (metadata::IsCron(name)) {
    log::Printf("[Events] Container {} is a cron container, ignoring event", name);
    HandleCronStopped(event);
    return;
  }
  handleRestart(event, name);
}

// Polls for the job key and reports the cron end while holding it, so the report cannot overlap
// the job that had the key.
void EventListener::handleCronWhenFree(const Context& ctx, const EventMessage& event) {
  const std::string name = Attribute(event, "name");
  // Ends at the bound, with the listening, or with this listener.
  auto [wait, endWait] = Context::WithTimeout(cronWaits_.context(), options_.cronKeyWait);
  const auto listeningEnded = ctx.OnCancel(endWait);
  auto reportWhenFree = [&] {
    jobmanager::JobKey key(*options_.jobs, name);
    if (!key) return false;
    log::Printf("[Events] Container {} is a cron container, ignoring event", name);
    HandleCronStopped(event);
    return true;
  };
  // One more look once the wait has ended: the run may have given the key back meanwhile.
  while (!reportWhenFree()) {
    if (wait.Done()) {
      log::Printf("[Events] Container {} is still in progress, its end is not reported", name);
      return;
    }
    // The result is not needed: a sleep cut short goes round once more, takes the last look and
    // then finds `wait` done.
    wait.SleepFor(options_.cronKeyPoll);
  }
}

// Decides whether a stopped container is started again. It works out the cause, counts the failure
// under the lock, then either gives up or starts the container, and reports the outcome to the
// orchestrator. The caller must hold the container's job key.
void EventListener::handleRestart(const EventMessage& event, const std::string& name) {
  const auto policy = loadRestartPolicy(name).value_or(openapi::ServiceDeploymentRestartPolicy{});
  if (policy.MaxRestarts == 0) {
    log::Printf("[Events] Container {} has no restart policy, ignoring event", name);
    return;
  }
  if (ConsumeManualStopMark(name, event.Actor.ID)) {
    log::Printf("[Events] Ignoring event for container {} due to manual stop", name);
    return;
  }
  log::Printf("[Events] Container {} {} - check restart policy", name, event.Action);

  auto inspect = engine_.ContainerInspect(Context::Background(), name);
  std::string failure;
  if (inspect && inspect->State) {
    const ContainerState& state = *inspect->State;
    if (state.OOMKilled) {
      failure = "Container was killed by the OS due to memory exhaustion";
    } else if (state.ExitCode != 0) {
      failure = fmt::format("Container exited with code {}", state.ExitCode);
    } else {
      failure = state.Error;
    }
  }
  // Failing health checks replace the cause found by the inspect, because a container stopped for
  // them may show an exit code that says little.
  auto failing = GetFailingHealthChecks(name);
  if (!failing.empty()) {
    failure = "One or more health checks failed too many times: " + text::FormatList(failing);
  }
  const std::string sideTask = Attribute(event, kLabelSideTaskName);
  // Only a side task may end normally. For other containers an empty cause is counted as a failure
  // too, so a main container that exits with code 0 is still restarted.
  if (failure.empty() && !sideTask.empty()) {
    log::Printf("[Events] Side task {} for container {} exited normally, ignoring", sideTask, name);
    return;
  }

  int32_t retryCount = 0;
  int32_t attempts = 0;
  std::string lastError;
  {
    const std::string error = failure.empty() ? "Container stopped for unknown reason" : failure;
    const SystemTime now = options_.now();
    std::lock_guard lock(containerRetryMu());
    auto [it, created] = containerRetryMap().try_emplace(name);
    ContainerRetryStatus& status = it->second;
    status.LastError = error;
    if (created) {
      status.RetryCount = 1;
      status.Attempts = 1;
      status.FirstFailureAt = now;
      status.LastRestartAt = now;
    } else {
      status.Attempts++;
      status.RetryCount++;
    }
    // With an interval of 10 minutes, a failure 600 seconds or more after the window's start opens
    // a new window and counts as its first. Attempts is left as it is.
    const double elapsed = std::chrono::duration<double>(now - status.FirstFailureAt).count();
    if (elapsed >= static_cast<double>(policy.IntervalMinutes) * 60) {
      status.RetryCount = 1;
      status.FirstFailureAt = now;
      log::Printf("[Events] Resetting retry window for container {}", name);
    }
    if (!sideTask.empty()) {
      status.LastError = fmt::format("Side task {} failed: {}", sideTask, status.LastError);
    }
    // Copied out so that the lock is not held during the slow engine and orchestrator calls below.
    retryCount = status.RetryCount;
    attempts = status.Attempts;
    lastError = status.LastError;
  }

  const ContainerJSON* inspected = inspect ? &*inspect : nullptr;
  // With MaxRestarts 3, the first and second failure in a window lead to a restart and the third
  // gives up.
  if (retryCount >= policy.MaxRestarts) {
    log::Printf(
        "[Events] Container {} reached max restarts ({}) in window (policy: {}), will not "
        "restart.",
        name, policy.MaxRestarts, FormatRestartPolicy(policy));
    GiveUpHealthChecksForContainer(name);
    storeContainerRetryInfo(inspected, name, lastError, attempts, false);
    return;
  }

  log::Printf("[Events] Restarting container {} (attempt {}, policy: {})", name, attempts,
              FormatRestartPolicy(policy));
  auto started = engine_.ContainerStart(Context::Background(), name, ContainerStartOptions{});
  // A failed start replaces the original cause, so the report and the table show why the container
  // is still down.
  if (!started) lastError = started.error().message();
  storeContainerRetryInfo(inspected, name, lastError, attempts, std::nullopt);
  if (!started) log::Printf("[Events] Failed to restart container {}: {}", name, started.error());
  // The engine may be going down with its containers: this attempt is made again once it is
  // back.
  if (!started && EngineMayBeGoingDown(started.error())) pendingRestarts_.insert(name);
  std::lock_guard lock(containerRetryMu());
  // The lock was released in between, so the entry is looked up again; it exists, as entries are
  // not removed.
  ContainerRetryStatus& status = containerRetryMap()[name];
  if (!started) {
    status.LastError = lastError;
  } else {
    status.LastRestartAt = options_.now();
  }
}

// Goes through the restarts that are still owed. An entry stays only while the engine gives no
// answer; a running container, a start that worked or a refusal with an HTTP status, such as 404
// for a container that is gone, ends it. These starts are not counted as new failures.
void EventListener::retryPendingRestarts() {
  for (auto it = pendingRestarts_.begin(); it != pendingRestarts_.end();) {
    const std::string& name = *it;
    auto inspected = engine_.ContainerInspect(Context::Background(), name);
    if (!inspected && !inspected.error().Is(ErrorKind::kHttpStatus)) {
      ++it;  // still no answer
      continue;
    }
    if (inspected && !(inspected->State && inspected->State->Running)) {
      log::Printf("[Events] Restarting container {} now that the engine answers again", name);
      auto started = engine_.ContainerStart(Context::Background(), name, ContainerStartOptions{});
      if (!started && !started.error().Is(ErrorKind::kHttpStatus)) {
        ++it;
        continue;
      }
      if (!started) {
        log::Printf("[Events] Failed to restart container {}: {}", name, started.error());
      }
    }
    // erase returns the next entry, so the loop advances only on the branches that keep one.
    it = pendingRestarts_.erase(it);
  }
}

// Sends the attempt count and cause, or just logs when the inspect, the job id or the token is
// missing. `inspect` is only tested for null; none of its fields are read. An unset `success` is
// sent as false.
void EventListener::storeContainerRetryInfo(const ContainerJSON* inspect,
                                            const std::string& containerId,
                                            const std::string& error, int32_t attempts,
                                            std::optional<bool> success) {
  // A side task's failure is reported under its main container, whose job id is the one looked up.
  const std::string main = getMainFromSideTaskContainerId(containerId);
  if (inspect == nullptr) {
    log::Printf(
        "[Events] Failed to store container retry info for container {}: inspect.Config is nil",
        main);
    return;
  }
  auto jobId = metadata::GetContainerJobId(main);
  if (!jobId) {
    log::Printf("[Events] Failed to read jobId from host for container {}: {}", main,
                jobId.error());
    return;
  }
  if (jobId->empty()) {
    log::Printf(
        "[Events] Failed to store container retry info for container {}: jobId is empty (from "
        "host file)",
        main);
    return;
  }
  const std::string jwt = orchestrator::GetJWT();
  if (jwt.empty()) {
    log::Printf("[Events] Failed to store container retry info for container {}: jwt is empty",
                main);
    return;
  }
  openapi::UpdateServiceStatusForInstanceContainerRequest request;
  request.Attempts = attempts;
  request.ContainerId = main;
  request.Success = success.value_or(false);
  request.Error = error;
  // Built on the background context, so a cancelled listener does not cut a report short; the time
  // limit alone bounds it.
  auto [ctx, release] = Context::WithTimeout(Context::Background(), reportTimeout());
  auto sent =
      orchestrator_.UpdateServiceStatus(ctx, request, {{"x-jwt-token", jwt}, {"x-job-id", *jobId}});
  release();
  if (!sent) {
    log::Printf("[Events] Failed to update orchestrator attempts for container {}: {}", main,
                sent.error());
  }
}

void EventListener::HandleCronStopped(const EventMessage& event) {
  ReportCronContainerEnd(engine_, orchestrator_, Attribute(event, kLabelServiceUuid),
                         Attribute(event, "name"));
}

}  // namespace kestovan::docker
