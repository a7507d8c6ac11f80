// internal/docker/container/orchestrator_facade.hpp
//
// The OrchestratorClient of the running worker: each operation goes to the orchestrator
// facade (orchestrator::Client), which is stateless, so one object serves every task.
#pragma once

#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/orchestrator/client.hpp"

namespace kestovan::docker {

class FacadeOrchestratorClient : public OrchestratorClient {
 public:
  Result<openapi::GetSecretResponse> GetSecret(const Context& ctx,
                                               const openapi::GetSecretRequest& request) override;
  Result<> DoneContainerCron(std::string_view serviceUuid, std::string_view containerId,
                             const openapi::UpdateCronHistoryRequest& request,
                             const Headers& headers) override;
  Result<> UpdateServiceHealthCheck(
      const Context& ctx,
      const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
      const Headers& headers) override;
  Result<> UpdateServiceStatus(
      const Context& ctx, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
      const Headers& headers) override;

 private:
  orchestrator::Client facade_;
};

}  // namespace kestovan::docker
