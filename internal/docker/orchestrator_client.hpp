// internal/docker/orchestrator_client.hpp
//
// OrchestratorClient: the orchestrator operations the container engine module calls, and
// nothing more. The facade orchestrator::Client provides them with the same signatures; tests
// put a recording fake in its place. Calls may come from any task at once; implementations
// must allow that. Headers are extra request headers by name ("x-jwt-token", "x-job-id").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

class OrchestratorClient {
 public:
  using Headers = std::map<std::string, std::string>;

  virtual ~OrchestratorClient() = default;

  virtual Result<openapi::GetSecretResponse> GetSecret(
      const Context& ctx, const openapi::GetSecretRequest& request) = 0;
  // The end of one cron run; bounded by the process-wide request time limit.
  virtual Result<> DoneContainerCron(std::string_view serviceUuid, std::string_view containerId,
                                     const openapi::UpdateCronHistoryRequest& request,
                                     const Headers& headers) = 0;
  virtual Result<> UpdateServiceHealthCheck(
      const Context& ctx,
      const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
      const Headers& headers) = 0;
  virtual Result<> UpdateServiceStatus(
      const Context& ctx, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
      const Headers& headers) = 0;
};

}  // namespace kestovan::docker
