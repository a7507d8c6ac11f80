/*
 * Compares a container's local result with the replica entry the service carries for it.
 * NeedsNotifyDone bases its choice on what GetContainerStatusFromService finds.
 */
#include "internal/orchestrator/report_decision.hpp"

namespace kestovan::orchestrator {

ContainerStatus GetContainerStatusFromService(const openapi::ListServicesResponseService& service,
                                              std::string_view containerId) {
  for (const auto& replica : service.Replicas) {
    if (replica.ContainerId == containerId) return {replica.Status, replica.Success};
  }
  return {std::string(openapi::kStatusPending), false};
}

std::optional<bool> NeedsNotifyDone(const openapi::ListServicesResponseService& service,
                                    std::string_view containerId, bool localIsSuccess) {
  ContainerStatus shown = GetContainerStatusFromService(service, containerId);
  if (shown.Status == openapi::kStatusDone && shown.Success == localIsSuccess) return std::nullopt;
  // Agreement has already returned above, so the two differ here: shown successful but failed
  // locally gives false, the reverse gives true.
  if (shown.Status == openapi::kStatusDone) return localIsSuccess;
  if (localIsSuccess) return true;
  return std::nullopt;
}

}  // namespace kestovan::orchestrator
