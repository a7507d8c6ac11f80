/*
 * Keeps three process-wide tables keyed by containerId: marks for deliberate stops, watches
 * holding the cancel function of running check tasks, and the probe results of those checks. A
 * mark set by a stop is used up by the next event looked up under that name, whether or not it
 * matches. Probes write into the health table, while a stop cancels through the watch and, when
 * clean, erases both entries. The public lookups return copies, so callers keep no reference into
 * a table once its lock is released.
 */
#include "internal/docker/state/lifecycle_state.hpp"

#include <mutex>
#include <utility>

#include "internal/base/log.hpp"

namespace kestovan::docker {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The table key is the container's name, which successive engine containers can reuse; engineId
// tells them apart, and the mark's age is counted from `at`.
struct ManualStopMark {
  std::string engineId;
  SteadyTime at;
};

struct ContainerWatch {
  Context::CancelFunc cancel;
  ContainerWatchState state;
};

// Heap objects that are never destroyed: detached tasks may use them while the process ends.
std::mutex& containersToIgnoreMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ManualStopMark>& containersToIgnore() {
  static auto* table = new std::map<std::string, ManualStopMark>;
  return *table;
}
std::mutex& healthStatesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ContainerHealthState>& healthStates() {
  static auto* table = new std::map<std::string, ContainerHealthState>;
  return *table;
}
std::mutex& containerWatchesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ContainerWatch>& containerWatches() {
  static auto* table = new std::map<std::string, ContainerWatch>;
  return *table;
}

// The bound is inclusive: with a lifetime of 30 minutes, a mark is valid at 29:59 and lapsed at
// exactly 30:00.
bool Lapsed(const ManualStopMark& mark, SteadyTime now) {
  return now - mark.at >= kManualStopMarkLifetime;
}

// The stop of StopHealthChecksForContainer and GiveUpHealthChecksForContainer; `giveUp` sets
// the give-up mark, which any other clean stop clears with the rest of the watch.
void stopHealthChecks(const std::string& containerId, bool cleanState, bool giveUp) {
  if (containerId.empty()) return;
  {
    std::lock_guard lock(containerWatchesMu());
    auto it = containerWatches().find(containerId);
    // An entry can exist without a cancel function, after an earlier stop or a give-up; there is
    // then nothing to cancel or log.
    if (it != containerWatches().end() && it->second.cancel) {
      log::Printf("[HealthCheck] Stopping health checks for container {}", containerId);
      // Runs with containerWatchesMu held. That mutex is not recursive, so a cancel function must
      // not call back into the watch functions.
      it->second.cancel();
      it->second.cancel = nullptr;
      it->second.state.live = false;
    }
    if (giveUp) {
      // Overwrites the whole entry, or creates one when there was no watch, so a later
      // SetContainerWatch meets the mark even if no checks had started.
      containerWatches()[containerId] = {.cancel = nullptr,
                                         .state = {.hashes = {}, .live = false, .givenUp = true}};
    } else if (cleanState && it != containerWatches().end()) {
      containerWatches().erase(it);
    }
  }
  if (cleanState) {
    log::Printf("[HealthCheck] Cleaning health check state for container {}", containerId);
    std::lock_guard lock(healthStatesMu());
    // Erased after the cancel, and updates never create entries, so a probe that finishes late
    // finds nothing to update and cannot bring the state back.
    healthStates().erase(containerId);
  }
}

}  // namespace

void SetManualStopMark(const std::string& containerId, const std::string& engineId,
                       SteadyTime now) {
  std::lock_guard lock(containersToIgnoreMu());
  // This sweep is what removes marks whose event never comes, so the table does not grow with
  // every differently named container.
  std::erase_if(containersToIgnore(), [&](const auto& entry) { return Lapsed(entry.second, now); });
  containersToIgnore()[containerId] = {engineId, now};
}

void DropManualStopMark(const std::string& containerId) {
  std::lock_guard lock(containersToIgnoreMu());
  containersToIgnore().erase(containerId);
}

bool ConsumeManualStopMark(const std::string& containerId, const std::string& engineId,
                           SteadyTime now) {
  std::lock_guard lock(containersToIgnoreMu());
  auto it = containersToIgnore().find(containerId);
  if (it == containersToIgnore().end()) return false;
  // Worked out before the erase below, which destroys the mark that `it` points to.
  const bool ours =
      (it->second.engineId.empty() || it->second.engineId == engineId) && !Lapsed(it->second, now);
  // Erased even on a mismatch: a mark for engine-a met by an event of engine-b gives false, and a
  // following event of engine-a gives false too.
  containersToIgnore().erase(it);
  return ours;
}

size_t ManualStopMarkCount() {
  std::lock_guard lock(containersToIgnoreMu());
  return containersToIgnore().size();
}

void PutContainerHealthState(const std::string& containerId, ContainerHealthState state) {
  std::lock_guard lock(healthStatesMu());
  healthStates()[containerId] = std::move(state);
}

bool UpdateHealthCheckState(const std::string& containerId, const std::string& checkName,
                            const std::function<void(HealthCheckState&)>& update) {
  std::lock_guard lock(healthStatesMu());
  auto container = healthStates().find(containerId);
  if (container == healthStates().end()) return false;
  auto check = container->second.Checks.find(checkName);
  if (check == container->second.Checks.end()) return false;
  // The callback runs under the non-recursive healthStatesMu, so calling another health state
  // function from it would deadlock.
  update(check->second);
  return true;
}

std::vector<std::string> GetFailingHealthChecks(const std::string& containerId) {
  std::lock_guard lock(healthStatesMu());
  std::vector<std::string> failing;
  auto container = healthStates().find(containerId);
  if (container == healthStates().end()) return failing;
  for (const auto& [name, state] : container->second.Checks) {
    if (!state.LastSuccess) failing.push_back(name);
  }
  return failing;
}

ContainerWatchState GetContainerWatch(const std::string& containerId) {
  std::lock_guard lock(containerWatchesMu());
  auto it = containerWatches().find(containerId);
  return it == containerWatches().end() ? ContainerWatchState{} : it->second.state;
}

bool SetContainerWatch(const std::string& containerId, Context::CancelFunc cancel) {
  std::lock_guard lock(containerWatchesMu());
  // Creates the entry when there is none. A given-up container already has one, so the refusal
  // below leaves the table unchanged.
  ContainerWatch& watch = containerWatches()[containerId];
  if (watch.state.givenUp) return false;
  watch.cancel = std::move(cancel);
  watch.state.live = true;
  return true;
}

void SetContainerWatchHashes(const std::string& containerId, std::vector<std::string> hashes) {
  std::lock_guard lock(containerWatchesMu());
  // Uses find rather than operator[], so hashes arriving after a clean stop do not create a watch
  // again.
  auto it = containerWatches().find(containerId);
  if (it != containerWatches().end()) it->second.state.hashes = std::move(hashes);
}

void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) {
  stopHealthChecks(containerId, cleanState, false);
}

void GiveUpHealthChecksForContainer(const std::string& containerId) {
  stopHealthChecks(containerId, true, true);
}

size_t ContainerWatchCount() {
  std::lock_guard lock(containerWatchesMu());
  return containerWatches().size();
}

size_t ContainerHealthStateCount() {
  std::lock_guard lock(healthStatesMu());
  return healthStates().size();
}

}  // namespace kestovan::docker
