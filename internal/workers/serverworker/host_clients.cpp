/*
 * Hands the server role's reports and trust-bundle pushes to the orchestrator facade and returns
 * its results unchanged. The trust-bundle synchronisation is started here too, on a spawned task.
 */
#include "internal/workers/serverworker/host_clients.hpp"

#include "internal/base/task.hpp"

namespace kestovan::serverworker {

Result<> FacadeOrchestratorClient::UpdateDnsCertbotJob(
    const Context& ctx, const openapi::UpdateDnsCertbotJobRequest& request) {
  return facade_.UpdateDnsCertbotJob(ctx, request);
}

Result<> FacadeOrchestratorClient::UpdateEnvironmentGroupServerInitStatus(
    const openapi::UpdateInstanceStatusRequest& request,
    const orchestrator::EnvironmentServerInfo& info) {
  return facade_.UpdateEnvironmentGroupServerInitStatus(request, info);
}

Result<> FacadeOrchestratorClient::UpdateMonitoringJobStatus(
    const openapi::UpdateMonitoringStatusRequest& request) {
  return facade_.UpdateMonitoringJobStatus(request);
}

// The context is dropped because the facade call takes none, so cancelling it does not interrupt
// the push.
Result<> FacadeOrchestratorClient::UpdateSpireTrustBundle(
    const Context&, const openapi::UpdateSpireTrustBundleRequest& body) {
  return facade_.UpdateSpireTrustBundle(body);
}

void SpireServer::StartTrustBundleSync(const std::string& environmentGroupUuid) {
  // The task captures the client reference, a shared owner and a copy of the uuid, not `this`, so
  // it does not depend on this adapter's lifetime.
  Spawn("trust bundle sync",
        [&client = client_, orchestrator = orchestrator_, environmentGroupUuid] {
          client.StartTrustBundleSync(*orchestrator, environmentGroupUuid);
        });
}

}  // namespace kestovan::serverworker
