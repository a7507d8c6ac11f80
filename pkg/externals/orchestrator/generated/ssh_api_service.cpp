/*
 * Asks for an SSH session of a container to be opened or closed, each as one PUT without a body
 * that returns the decoded UpdateJobResponse.
 */
#include "pkg/externals/orchestrator/generated/ssh_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

Result<UpdateJobResponse> SshApiService::OpenSsh(const Context& ctx, std::string_view serviceUuid,
                                                 std::string_view containerId,
                                                 std::string_view serviceSshUuid, CallInfo* info) {
  // The three values fill the placeholders by position; all are string views, so a wrong order
  // would still compile.
  return client_->Call<UpdateJobResponse>(
      ctx, "PUT",
      APIClient::ExpandPath("/ssh/{serviceUuid}/{containerId}/open/{serviceSshUuid}",
                            {serviceUuid, containerId, serviceSshUuid}),
      NoBody{}, info);
}

Result<UpdateJobResponse> SshApiService::CloseSsh(const Context& ctx, std::string_view serviceUuid,
                                                  std::string_view containerId,
                                                  std::string_view serviceSshUuid, CallInfo* info) {
  // Must list the values in the same order as OpenSsh, since only the word close differs between
  // the templates.
  return client_->Call<UpdateJobResponse>(
      ctx, "PUT",
      APIClient::ExpandPath("/ssh/{serviceUuid}/{containerId}/close/{serviceSshUuid}",
                            {serviceUuid, containerId, serviceSshUuid}),
      NoBody{}, info);
}

}  // namespace kestovan::openapi
