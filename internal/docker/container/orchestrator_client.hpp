// internal/docker/container/orchestrator_client.hpp
//
// OrchestratorClient: the orchestrator operations the container engine module calls, and
// nothing more. The facade orchestrator::Client provides them with the same signatures; tests
// put a recording fake in its place. Calls may come from any task at once; implementations
// must allow that. Headers are extra request headers by name ("x-jwt-token", "x-job-id").
// ServiceSecretRequest builds the one kind of secret request the module makes.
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

// The secret-store request for secrets of the service type, as the engine module asks for
// them: `secrets` maps each secret uuid to its encrypted values; `fromWorkspace` becomes the
// request's FromWorkspace.
inline openapi::GetSecretRequest ServiceSecretRequest(
    std::map<std::string, std::map<std::string, std::string>> secrets,
    const std::string& serviceUuid, const std::string& environmentUuid,
    const std::string& workspaceUuid, bool fromWorkspace) {
  openapi::GetSecretRequest request;
  request.SecretType = std::string(openapi::kSecretTypeService);
  request.Secrets = std::move(secrets);
  request.WorkspaceUuid = workspaceUuid;
  request.EnvironmentUuid = environmentUuid;
  request.ServiceUuid = serviceUuid;
  request.FromWorkspace = fromWorkspace;
  return request;
}

}  // namespace kestovan::docker
