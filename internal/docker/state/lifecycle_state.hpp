// internal/docker/state/lifecycle_state.hpp
//
// The process-wide tables that the stop and clean-up of containers share with the engine
// event listener and the health checks:
//   - manual-stop marks (containersToIgnore): a stop that removes a container on purpose marks
//     it, so the listener does not take the "die" event that stop causes for a crash. A mark
//     names the engine container it was set for and is consumed only by that container's
//     event: a stale mark (the stop found the container already dead, or its event was never
//     handled) must not swallow a genuine crash of a later container of the same name;
//   - health-check watches (containerWatches): per container, the cancel operation shared by
//     its check tasks and whether they still run;
//   - health-check states (healthStates): per container and check name, the probe record.
// Each table has a lock of its own, held only around one change of its table: never two at
// once, never across an engine or orchestrator call. Tables are created empty with the
// process and live as long as it does. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"

namespace kestovan::docker {

// --- manual-stop marks ----------------------------------------------------------------------

// Marks `containerId` as stopped on purpose. `engineId` is the engine's id of the container
// being stopped (ContainerJSON::ID); an empty one marks whatever container of that name dies
// next, for stoppers that cannot tell.
void SetManualStopMark(const std::string& containerId, const std::string& engineId);
// Drops the mark of `containerId` (its stop failed).
void DropManualStopMark(const std::string& containerId);
// Called for a die or oom event of engine container `engineId` named `containerId`. True when
// the mark was set for that container: the mark is consumed and the event is to be ignored.
// A mark set for another engine container is stale: it is dropped and false returned.
bool ConsumeManualStopMark(const std::string& containerId, const std::string& engineId);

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

// Stores the cancel operation of the container's check tasks, replacing any earlier one; the
// checks count as running until StopHealthChecksForContainer.
void SetContainerWatch(const std::string& containerId, Context::CancelFunc cancel);
// Whether check tasks were started for the container and not stopped since.
bool HasLiveContainerWatch(const std::string& containerId);

// Cancels the container's check tasks ("[HealthCheck] Stopping health checks for container
// %s") and, with `cleanState`, drops their state ("[HealthCheck] Cleaning health check state
// for container %s"). An empty name does nothing.
void StopHealthChecksForContainer(const std::string& containerId, bool cleanState);

}  // namespace kestovan::docker
