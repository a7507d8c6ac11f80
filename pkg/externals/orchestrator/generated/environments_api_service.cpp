/*
 * Turns each environment operation into one Call on the APIClient, fixing the verb, path and
 * answer type here and passing ctx, body and info on as given. The template argument decides what
 * comes back: void yields a bare Result<>, a record type yields the decoded answer. The service
 * holds only the client pointer, which must be non-null and outlive it. The header merely
 * forward-declares APIClient, so the definitions need the include below.
 */
#include "pkg/externals/orchestrator/generated/environments_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

Result<> EnvironmentsApiService::ClaimEnvironmentGroupServerInit(
    const Context& ctx, const ClaimEnvironmentGroupServerInitRequest& body, CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/environments/claim", body, info);
}

Result<ListEnvironmentGroupServerInitsByWorkerResponse>
EnvironmentsApiService::ListEnvironmentGroupServerInitsByWorker(const Context& ctx,
                                                                std::string_view workerId,
                                                                CallInfo* info) {
  // The value list fills the placeholder: workerId "w7" gives /environments/worker/w7. NoBody
  // stands in the body argument's place because a GET here has nothing to send.
  return client_->Call<ListEnvironmentGroupServerInitsByWorkerResponse>(
      ctx, "GET", APIClient::ExpandPath("/environments/worker/{workerId}", {workerId}), NoBody{},
      info);
}

Result<> EnvironmentsApiService::UpdateDnsCertbotJob(const Context& ctx,
                                                     const UpdateDnsCertbotJobRequest& body,
                                                     CallInfo* info) {
  return client_->Call<void>(ctx, "POST", "/environments/certbot", body, info);
}

Result<> EnvironmentsApiService::UpdateEnvironmentGroupServerInitStatusAsProvisioner(
    const Context& ctx, const UpdateInstanceStatusRequest& body, CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/environments/environmentGroupServerInitStatus", body,
                             info);
}

// Takes the same record type as the init status report, so only the path marks this as a stop;
// swapping the two paths would still compile.
Result<> EnvironmentsApiService::UpdateEnvironmentGroupServerStopStatusAsProvisioner(
    const Context& ctx, const UpdateInstanceStatusRequest& body, CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/environments/environmentGroupServerStopStatus", body,
                             info);
}

Result<> EnvironmentsApiService::UpdateMonitoringJobStatus(
    const Context& ctx, const UpdateMonitoringStatusRequest& body, CallInfo* info) {
  return client_->Call<void>(ctx, "POST", "/environments/monitoring", body, info);
}

Result<> EnvironmentsApiService::UpdateSpireTrustBundle(const Context& ctx,
                                                        const UpdateSpireTrustBundleRequest& body,
                                                        CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/environments/spireTrustBundle", body, info);
}

}  // namespace kestovan::openapi
