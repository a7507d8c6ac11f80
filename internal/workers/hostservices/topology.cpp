/*
 * Applies one topology message to the host: decodes it, brings the overlay in line, then lets the
 * SPIRE agent reset if needed. A failed overlay run ends the handling before the agent is touched.
 * Failures are logged, not returned.
 */
#include "internal/workers/hostservices/topology.hpp"

#include "internal/base/log.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::hostservices {

void HandleTopologyMessage(jobmanager::Manager& jobs, WireguardClient& wireguard,
                           SpireClient& spire, const std::string& role,
                           const std::string& payload) {
  auto topology = roleworker::DecodePayload<openapi::GetTopologyResponse>("[SSE]", payload);
  if (!topology) return;
  // Held until the function returns, since wireguard::Client is not thread-safe; a message
  // arriving meanwhile is dropped, not queued.
  jobmanager::JobKey key(jobs, "topology");
  if (!key) {
    log::Print("[TOPOLOGY] Topology is already in progress");
    return;
  }
  if (auto overlay = wireguard.Run(role, *topology); !overlay) {
    log::Printf("[TOPOLOGY] Error running wireguard: {}", overlay.error());
    return;
  }
  if (auto agent = spire.ResetAgentIfNeeded(*topology); !agent) {
    log::Printf("[TOPOLOGY] Error running spireAgent: {}", agent.error());
  }
}

}  // namespace kestovan::hostservices
