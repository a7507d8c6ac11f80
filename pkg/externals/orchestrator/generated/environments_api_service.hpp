// pkg/externals/orchestrator/generated/environments_api_service.hpp
//
// EnvironmentsApiService: the operations for initialisation jobs of environment group servers
// (claim, held jobs, status reports), certificate-job and monitoring-run reports, and the SPIRE
// trust bundle. Each sends one request through its APIClient (see api_client.hpp for the request
// and answer rules) and returns the decoded answer, or Result<> when the answer is ignored.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/call_info.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::openapi {

class APIClient;

class EnvironmentsApiService {
 public:
  explicit EnvironmentsApiService(APIClient* client) : client_(client) {}

  // PUT /environments/claim
  Result<> ClaimEnvironmentGroupServerInit(const Context& ctx,
                                           const ClaimEnvironmentGroupServerInitRequest& body,
                                           CallInfo* info = nullptr);
  // GET /environments/worker/{workerId}
  Result<ListEnvironmentGroupServerInitsByWorkerResponse> ListEnvironmentGroupServerInitsByWorker(
      const Context& ctx, std::string_view workerId, CallInfo* info = nullptr);
  // POST /environments/certbot
  Result<> UpdateDnsCertbotJob(const Context& ctx, const UpdateDnsCertbotJobRequest& body,
                               CallInfo* info = nullptr);
  // PUT /environments/environmentGroupServerInitStatus
  Result<> UpdateEnvironmentGroupServerInitStatusAsProvisioner(
      const Context& ctx, const UpdateInstanceStatusRequest& body, CallInfo* info = nullptr);
  // PUT /environments/environmentGroupServerStopStatus
  Result<> UpdateEnvironmentGroupServerStopStatusAsProvisioner(
      const Context& ctx, const UpdateInstanceStatusRequest& body, CallInfo* info = nullptr);
  // POST /environments/monitoring
  Result<> UpdateMonitoringJobStatus(const Context& ctx, const UpdateMonitoringStatusRequest& body,
                                     CallInfo* info = nullptr);
  // PUT /environments/spireTrustBundle
  Result<> UpdateSpireTrustBundle(const Context& ctx, const UpdateSpireTrustBundleRequest& body,
                                  CallInfo* info = nullptr);

 private:
  APIClient* client_;
};

}  // namespace kestovan::openapi
