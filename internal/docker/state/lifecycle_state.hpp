// internal/docker/state/lifecycle_state.hpp
//
// The process-wide tables that the stop and clean-up of containers share with the engine
// event listener and the health checks:
//   - manual-stop marks (containersToIgnore): a stop that removes a container on purpose marks
//     it, so the listener does not take the "die" event that stop causes for a crash. A mark
//     names the engine container it was set for and is consumed only by that container's
//     event: a stale mark (the stop found the container already dead, or its event was never
//     handled) must not swallow a genuine crash of a later container of the same name. A mark
//     no event consumed lapses after kManualStopMarkLifetime, and lapsed marks are dropped;
//   - health-check watches (containerWatches): per container, the cancel operation shared by
//     its check tasks, whether they still run, the check hashes they were started with, and
//     whether the event listener gave the container up;
//   - health-check states (healthStates): per container and check name, the probe record.
// Entries go with their containers: a clean stop of a container's checks (its clean-up, its
// re-creation, its removal from the host) drops its watch and state. Only the give-up mark
// outlives the clean stop that comes with the give-up itself, until the container is cleaned
// up or created again.
// Each table has a lock of its own, held only around one change of its table: never two at
// once, never across an engine or orchestrator call. Tables are created empty with the
// process and live as long as it does. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"

namespace kestovan::docker {

// --- manual-stop marks ----------------------------------------------------------------------

// Long enough for the die event of a stop to reach the listener through a backlog of events;
// a stop of a container that had ended already (an exited cron container) causes none.
inline constexpr std::chrono::minutes kManualStopMarkLifetime{30};

// Marks `containerId` as stopped on purpose at `now`, and drops the marks that have lapsed by
// then. `engineId` is the engine's id of the container being stopped (ContainerJSON::ID); an
// empty one marks whatever container of that name dies next, for stoppers that cannot tell.
void SetManualStopMark(
    const std::string& containerId, const std::string& engineId,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Drops the mark of `containerId` (its stop failed).
void DropManualStopMark(const std::string& containerId);
// Called for a die or oom event of engine container `engineId` named `containerId`. True when
// the mark was set for that container and has not lapsed by `now`: the mark is consumed and
// the event is to be ignored. A mark set for another engine container, or a lapsed one, is
// stale: it is dropped and false returned.
bool ConsumeManualStopMark(
    const std::string& containerId, const std::string& engineId,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// How many marks are kept (for tests).
size_t ManualStopMarkCount();

// --- health checks --------------------------------------------------------------------------

struct HealthCheckState {
  int32_t Retries = 0;       // failed or timed-out probes in a row
  bool LastSuccess = false;  // false before the first probe
  std::string LastError;
  std::chrono::system_clock::time_point LastChecked{};
};

struct ContainerHealthState {
  std::map<std::string, HealthCheckState> Checks;  // by check name
};

// Replaces the container's state (fresh state at the start of its checks).
void PutContainerHealthState(const std::string& containerId, ContainerHealthState state);
// Runs `update` on the state of one check under the table's lock (it must not block).
// False, without calling it, when the container or the check has no state (it was cleaned).
bool UpdateHealthCheckState(const std::string& containerId, const std::string& checkName,
                            const std::function<void(HealthCheckState&)>& update);
// Names of the container's checks whose last probe did not succeed (none yet counts), in no
// fixed order; empty when the container has no state.
std::vector<std::string> GetFailingHealthChecks(const std::string& containerId);

// What is kept of a container's check tasks.
struct ContainerWatchState {
  // The hashes of the checks last started; none after a clean stop.
  std::optional<std::vector<std::string>> hashes;
  bool live = false;     // started and not stopped since
  bool givenUp = false;  // the event listener gave the container up
};
ContainerWatchState GetContainerWatch(const std::string& containerId);

// Stores the cancel operation of the container's check tasks, replacing any earlier one; the
// checks count as running until StopHealthChecksForContainer. False, storing nothing, when the
// container was given up: its checks must not start.
bool SetContainerWatch(const std::string& containerId, Context::CancelFunc cancel);
// Stores the check hashes the container's tasks were started with (nothing without a watch).
void SetContainerWatchHashes(const std::string& containerId, std::vector<std::string> hashes);

// Cancels the container's check tasks ("[HealthCheck] Stopping health checks for container
// %s") and, with `cleanState`, forgets them: their state ("[HealthCheck] Cleaning health check
// state for container %s"), hashes, watch and give-up mark. An empty name does nothing.
void StopHealthChecksForContainer(const std::string& containerId, bool cleanState);
// The event listener gave the container up: its checks stop with clean state, and none start
// again until a clean stop of the container's own (its clean-up or re-creation) clears the
// mark.
void GiveUpHealthChecksForContainer(const std::string& containerId);

// How many containers have a watch, and a probe state (for tests).
size_t ContainerWatchCount();
size_t ContainerHealthStateCount();

}  // namespace kestovan::docker
