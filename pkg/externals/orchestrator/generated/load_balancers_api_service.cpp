/*
 * Sends the instance status body as one PUT to /load-balancers through the client; the void answer
 * type leaves only success or failure.
 */
#include "pkg/externals/orchestrator/generated/load_balancers_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

Result<> LoadBalancersApiService::UpdateLoadBalancerInstanceInitStatus(
    const Context& ctx, const UpdateInstanceStatusRequest& body, CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/load-balancers", body, info);
}

}  // namespace kestovan::openapi
