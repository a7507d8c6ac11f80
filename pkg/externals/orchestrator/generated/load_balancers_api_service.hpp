// pkg/externals/orchestrator/generated/load_balancers_api_service.hpp
//
// LoadBalancersApiService: the operations for load-balancer initialisation reports.
// Each sends one request through its APIClient (see api_client.hpp for the request and
// answer rules) and returns the decoded answer, or Result<> when the answer is ignored.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/call_info.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::openapi {

class APIClient;

class LoadBalancersApiService {
 public:
  explicit LoadBalancersApiService(APIClient* client) : client_(client) {}

  // PUT /load-balancers
  Result<> UpdateLoadBalancerInstanceInitStatus(const Context& ctx,
                                                const UpdateInstanceStatusRequest& body,
                                                CallInfo* info = nullptr);

 private:
  APIClient* client_;
};

}  // namespace kestovan::openapi
