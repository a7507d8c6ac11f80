/*
 * Posts the caller's request record to /secrets through the client and hands back the decoded
 * GetSecretResponse, or the failure that Call reports, unchanged.
 */
#include "pkg/externals/orchestrator/generated/secrets_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

Result<GetSecretResponse> SecretsApiService::GetSecret(const Context& ctx,
                                                       const GetSecretRequest& body,
                                                       CallInfo* info) {
  return client_->Call<GetSecretResponse>(ctx, "POST", "/secrets", body, info);
}

}  // namespace kestovan::openapi
