#include "internal/docker/state/lifecycle_state.hpp"

#include <mutex>
#include <utility>

#include "internal/base/log.hpp"

namespace kestovan::docker {
namespace {

struct ManualStopMark {
  std::string engineId;
  std::chrono::system_clock::time_point at;
};

struct ContainerWatch {
  Context::CancelFunc cancel;
  bool live = false;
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

}  // namespace

void SetManualStopMark(const std::string& containerId, const std::string& engineId) {
  std::lock_guard lock(containersToIgnoreMu());
  containersToIgnore()[containerId] = {engineId, std::chrono::system_clock::now()};
}

void DropManualStopMark(const std::string& containerId) {
  std::lock_guard lock(containersToIgnoreMu());
  containersToIgnore().erase(containerId);
}

bool ConsumeManualStopMark(const std::string& containerId, const std::string& engineId) {
  std::lock_guard lock(containersToIgnoreMu());
  auto it = containersToIgnore().find(containerId);
  if (it == containersToIgnore().end()) return false;
  const bool ours = it->second.engineId.empty() || it->second.engineId == engineId;
  containersToIgnore().erase(it);
  return ours;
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

void SetContainerWatch(const std::string& containerId, Context::CancelFunc cancel) {
  std::lock_guard lock(containerWatchesMu());
  containerWatches()[containerId] = {std::move(cancel), true};
}

bool HasLiveContainerWatch(const std::string& containerId) {
  std::lock_guard lock(containerWatchesMu());
  auto it = containerWatches().find(containerId);
  return it != containerWatches().end() && it->second.live;
}

void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) {
  if (containerId.empty()) return;
  {
    std::lock_guard lock(containerWatchesMu());
    auto it = containerWatches().find(containerId);
    if (it != containerWatches().end() && it->second.cancel) {
      log::Printf("[HealthCheck] Stopping health checks for container {}", containerId);
      it->second.cancel();
      it->second.live = false;
    }
  }
  if (cleanState) {
    log::Printf("[HealthCheck] Cleaning health check state for container {}", containerId);
    std::lock_guard lock(healthStatesMu());
    healthStates().erase(containerId);
  }
}

}  // namespace kestovan::docker
