// internal/docker/lifecycle/event_listener.hpp
//
// The engine event listener of instance hosts. It follows the engine's "die" and "oom" events
// of containers carrying the service-uuid label and, one event at a time:
//   - reports the end of a cron run container to the orchestrator (HandleCronStopped);
//   - restarts any other container in place within its service's restart policy
//     (restart_policy.hpp): MaxRestarts failures within IntervalMinutes, counted per container
//     name from the first failure of a window, and reports every attempt and the give-up. A
//     container given up on gets no health checks until it is cleaned up or created again
//     (GiveUpHealthChecksForContainer).
// A container whose job key is held (the service handler works on it) is left to that work;
// the end of a cron container whose run still holds the key is waited for, bounded, on a task
// of its own, so its end report is not lost. That wait ends with the listening it came from:
// StartDockerEventListener returns only once its waits have ended, and a wait cut short by
// cancellation reports the end when the key is free by then. A die event caused by a stop on
// purpose is consumed by its manual-stop mark (lifecycle_state.hpp).
//
// When the engine ends the event stream (it restarted) or the stream fails, the listener
// subscribes again after a pause, from the time of the last event it saw, until cancelled.
// Reports carry a deadline, so a hung orchestrator cannot stall the listener.
//
// Destroying an EventListener ends the cron waits it still runs. Thread-safe;
// StartDockerEventListener runs on one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/task_group.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "internal/jobmanager/manager.hpp"

namespace kestovan::docker {

class EventListener {
 public:
  struct Options {
    jobmanager::Manager* jobs = nullptr;  // nullptr: jobmanager::Default()
    // The clock of the restart windows.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    std::chrono::milliseconds resubscribePause{10000};
    // How often, and how long, the end of a cron container waits for its run's job key.
    std::chrono::milliseconds cronKeyPoll{1000};
    std::chrono::milliseconds cronKeyWait{300000};
    std::chrono::milliseconds reportTimeout{0};  // 0: the process-wide request time limit
  };

  EventListener(DockerCLIInterface& engine, OrchestratorClient& orchestrator);
  EventListener(DockerCLIInterface& engine, OrchestratorClient& orchestrator, Options options);

  // Runs until `ctx` is cancelled.
  void StartDockerEventListener(const Context& ctx);

  // Handles one event as the listener does; a wait it leaves behind ends with `ctx`.
  void HandleEvent(const Context& ctx, const EventMessage& event);
  // Reports the end of one cron run container.
  void HandleCronStopped(const EventMessage& event);
  // Reports a restart attempt or the give-up under the main container's name. `inspect` is
  // the container's inspection, nullptr when it failed.
  void storeContainerRetryInfo(const ContainerJSON* inspect, const std::string& containerId,
                               const std::string& error, int32_t attempts,
                               std::optional<bool> success);

 private:
  // Waits (bounded, and until `ctx` ends) for the cron run to give the key back, then
  // reports its end.
  void handleCronWhenFree(const Context& ctx, const EventMessage& event);
  void handleRestart(const EventMessage& event, const std::string& name);
  // Starts again the containers whose restart the engine could not take because it did not
  // answer or answered with a server error (it was going down, and answers on the connections
  // it already has while it does): called before each new subscription, so that containers an
  // engine restart stopped come back within their policy once it is up. A container that runs
  // or is gone by then is forgotten; one the engine still does not answer for waits again.
  void retryPendingRestarts();
  Context::Clock::duration reportTimeout() const;

  DockerCLIInterface& engine_;
  OrchestratorClient& orchestrator_;
  Options options_;
  std::set<std::string> pendingRestarts_;  // only the listener's task touches it
  TaskGroup cronWaits_;                    // last, so the waits end before the members they read
};

}  // namespace kestovan::docker
