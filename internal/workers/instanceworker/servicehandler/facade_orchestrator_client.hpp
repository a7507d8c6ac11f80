// internal/workers/instanceworker/servicehandler/facade_orchestrator_client.hpp
//
// The service handler's OrchestratorClient in the running worker: the stateless orchestrator
// facade, whose status cache drops a report already delivered; the cron end report's result
// is not used. Thread-safe.
#pragma once

#include <string>

#include "internal/orchestrator/client.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::servicehandler {

class FacadeOrchestratorClient final : public OrchestratorClient {
 public:
  void UpdateOrchestratorStatusIfNeeded(const std::string& jobId, const std::string& containerId,
                                        bool success, const std::string& desiredState,
                                        const std::string& errorMessage,
                                        const orchestrator::Headers& headers) override {
    facade_.UpdateOrchestratorStatusIfNeeded(jobId, containerId, success, desiredState,
                                             errorMessage, headers);
  }
  void DoneContainerCron(const std::string& serviceUuid, const std::string& containerId,
                         const openapi::UpdateCronHistoryRequest& request,
                         const orchestrator::Headers& headers) override {
    (void)facade_.DoneContainerCron(serviceUuid, containerId, request, headers);
  }

 private:
  orchestrator::Client facade_;
};

}  // namespace kestovan::servicehandler
