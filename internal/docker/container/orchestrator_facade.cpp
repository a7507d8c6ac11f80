/*
 * Forwards each operation with its arguments unchanged to the facade_ member and returns that
 * call's Result as it is. Nothing is retried, logged or translated on the way, so callers get the
 * facade's own errors.
 */
#include "internal/docker/container/orchestrator_facade.hpp"

namespace kestovan::docker {

Result<openapi::GetSecretResponse> FacadeOrchestratorClient::GetSecret(
    const Context& ctx, const openapi::GetSecretRequest& request) {
  return facade_.GetSecret(ctx, request);
}

// Takes no Context, unlike the other operations, so a caller has none to pass along here.
Result<> FacadeOrchestratorClient::DoneContainerCron(
    std::string_view serviceUuid, std::string_view containerId,
    const openapi::UpdateCronHistoryRequest& request, const Headers& headers) {
  return facade_.DoneContainerCron(serviceUuid, containerId, request, headers);
}

Result<> FacadeOrchestratorClient::UpdateServiceHealthCheck(
    const Context& ctx, const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
    const Headers& headers) {
  return facade_.UpdateServiceHealthCheck(ctx, request, headers);
}

Result<> FacadeOrchestratorClient::UpdateServiceStatus(
    const Context& ctx, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
    const Headers& headers) {
  return facade_.UpdateServiceStatus(ctx, request, headers);
}

}  // namespace kestovan::docker
