/*
 * Keeps one in-memory table from service UUID to a policy and the container ids it covers. Saves
 * address it by UUID, while a load knows just a container id and so walks the services until one
 * lists it. Both hold the same mutex for as long as they touch the table.
 */
#include "internal/docker/lifecycle/restart_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "internal/docker/container/names.hpp"

namespace kestovan::docker {
namespace {

struct ContainerRestartPolicyEntry {
  openapi::ServiceDeploymentRestartPolicy Policy;
  std::vector<std::string> ContainerIds;
};

// Allocated once and never deleted, as is the table below, so a thread still saving or loading at
// process exit does not meet a destroyed object.
std::mutex& serviceRestartPolicyMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, ContainerRestartPolicyEntry>& serviceRestartPolicyMap() {
  static auto* table = new std::map<std::string, ContainerRestartPolicyEntry>;
  return *table;
}

}  // namespace

Result<> SaveRestartPolicy(const std::string& serviceUuid,
                           const openapi::ServiceDeploymentRestartPolicy& policy,
                           const std::string& containerId) {
  std::lock_guard lock(serviceRestartPolicyMu());
  // The first save of a service creates its entry here; a later one replaces the policy for the
  // containers already listed as well.
  auto& entry = serviceRestartPolicyMap()[serviceUuid];
  entry.Policy = policy;
  auto& ids = entry.ContainerIds;
  if (!containerId.empty() && std::find(ids.begin(), ids.end(), containerId) == ids.end()) {
    ids.push_back(containerId);
  }
  return {};
}

Result<openapi::ServiceDeploymentRestartPolicy> loadRestartPolicy(const std::string& containerId) {
  const std::string main = getMainFromSideTaskContainerId(containerId);
  std::lock_guard lock(serviceRestartPolicyMu());
  for (const auto& [uuid, entry] : serviceRestartPolicyMap()) {
    const auto& ids = entry.ContainerIds;
    // The policy is copied out while the lock is held. If two services list the same id, the
    // smaller UUID wins, since the map is sorted.
    if (std::find(ids.begin(), ids.end(), main) != ids.end()) return entry.Policy;
  }
  return openapi::ServiceDeploymentRestartPolicy{};
}

std::string FormatRestartPolicy(const openapi::ServiceDeploymentRestartPolicy& policy) {
  return fmt::format("{{IntervalMinutes:{} MaxRestarts:{}}}", policy.IntervalMinutes,
                     policy.MaxRestarts);
}

}  // namespace kestovan::docker
