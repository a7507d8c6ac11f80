// The status cache behind Client::UpdateOrchestratorStatusIfNeeded. Every stream delivery
// re-runs every replica, so without it the same report would go out again and again: a
// report is skipped when the last one for the container had the same job id, success value
// and desired state and was delivered. A failed delivery marks the entry pending, so the next
// run sends it again. The lock covers the look-up and the store, never the exchange.
#include <ctime>
#include <map>
#include <mutex>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/orchestrator/client.hpp"

namespace kestovan::orchestrator {
namespace {

// The last report made for one container.
struct ContainerStatusUpdate {
  bool LastStatusUpdateSent = false;
  std::string LastStatusUpdateTime;  // RFC 3339, UTC, to the second
  std::string LastStatus;            // "true" or "false"
  bool StatusUpdatePending = false;
  std::string LastJobId;
  std::string DesiredStatus;
};

struct StatusCache {
  std::mutex mu;
  std::map<std::string, ContainerStatusUpdate, std::less<>> entries;  // guarded by mu
};

StatusCache& Cache() {
  static StatusCache* cache = new StatusCache();  // never destroyed
  return *cache;
}

std::string NowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace

void Client::UpdateOrchestratorStatusIfNeeded(std::string_view jobId,
                                              std::string_view containerName, bool success,
                                              std::string_view desiredState,
                                              std::string_view errorMessage,
                                              const Headers& headers) const {
  const std::string status(text::FormatBool(success));
  std::optional<ContainerStatusUpdate> last;
  {
    std::lock_guard lock(Cache().mu);
    auto it = Cache().entries.find(containerName);
    if (it != Cache().entries.end()) last = it->second;
  }
  if (last && last->LastJobId == jobId && last->LastStatus == status &&
      last->DesiredStatus == desiredState && !last->StatusUpdatePending) {
    log::Printf(
        "[Orchestrator] Skipping status update for container {} - same jobId ({}), success "
        "status ({}), and desiredStatus ({})",
        containerName, jobId, status, desiredState);
    return;
  }
  log::Printf(
      "[Orchestrator] Notifying container status for {} (jobId: {}, success: {}, "
      "desiredStatus: {})",
      containerName, jobId, status, desiredState);
  openapi::UpdateServiceStatusForInstanceContainerRequest request;
  request.ContainerId = std::string(containerName);
  request.Success = success;
  request.Error = std::string(errorMessage);
  auto sent = UpdateServiceStatus(Context::Background(), request, headers);
  ContainerStatusUpdate entry{
      .LastStatusUpdateSent = sent.has_value(),
      .LastStatusUpdateTime = NowRfc3339(),
      .LastStatus = status,
      .StatusUpdatePending = !sent.has_value(),
      .LastJobId = std::string(jobId),
      .DesiredStatus = std::string(desiredState),
  };
  {
    std::lock_guard lock(Cache().mu);
    Cache().entries.insert_or_assign(std::string(containerName), std::move(entry));
  }
  if (!sent) {
    log::Printf("[Orchestrator] Failed to update service status for container {}: {}",
                containerName, sent.error());
  }
}

}  // namespace kestovan::orchestrator
