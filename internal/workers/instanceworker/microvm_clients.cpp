/*
 * Copies the Incus client's answers into the statistics records and, at start-up, opens the
 * connection those calls go through. A client error is passed on as it came, with no partial list
 * or state beside it.
 */
#include "internal/workers/instanceworker/microvm_clients.hpp"

#include <cstdlib>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"

namespace kestovan::instanceworker {

Result<std::vector<stats::IncusInstance>> MicrovmManager::GetIncusInstances() {
  auto instances = client_->GetIncusInstances();
  if (!instances) return Fail(instances.error());
  std::vector<stats::IncusInstance> listed;
  for (incus::Instance& instance : *instances) {
    // The client's list is a local of this call, so names and configurations can be moved out of
    // it.
    listed.push_back({std::move(instance.Name), std::move(instance.Config)});
  }
  return listed;
}

Result<stats::IncusInstanceState> MicrovmManager::GetIncusInstanceState(const std::string& name) {
  auto state = client_->GetIncusInstanceState(name);
  if (!state) return Fail(state.error());
  return stats::IncusInstanceState{.CPUUsageNano = state->CPUUsage,
                                   .MemoryUsage = state->MemoryUsage,
                                   .MemoryTotal = state->MemoryTotal};
}

std::shared_ptr<MicrovmManager> ConnectMicrovmManager() {
  const char* ignore = std::getenv("IGNORE_INCUS");
  // Any non-empty value counts, whatever it says: IGNORE_INCUS=0 also gives no manager.
  if (ignore != nullptr && *ignore != '\0') return nullptr;
  auto client = incus::NewClient(incus::LoadSettings());
  if (!client) {
    log::Printf("Failed to create Incus client: {}", client.error());
    Exit(1);
  }
  return std::make_shared<MicrovmManager>(std::move(*client));
}

}  // namespace kestovan::instanceworker
