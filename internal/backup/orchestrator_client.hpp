// internal/backup/orchestrator_client.hpp
//
// OrchestratorClient: the orchestrator operations the backup module calls. The running worker
// uses FacadeOrchestratorClient, which passes each call to the stateless orchestrator facade
// (orchestrator::Client); tests may put a recording fake in its place. Calls may come from
// any task at once; implementations must allow that.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/orchestrator/client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

class OrchestratorClient {
 public:
  virtual ~OrchestratorClient() = default;

  virtual Result<openapi::GetSecretResponse> GetSecret(
      const Context& ctx, const openapi::GetSecretRequest& request) = 0;
};

class FacadeOrchestratorClient final : public OrchestratorClient {
 public:
  Result<openapi::GetSecretResponse> GetSecret(const Context& ctx,
                                               const openapi::GetSecretRequest& request) override {
    return facade_.GetSecret(ctx, request);
  }

 private:
  orchestrator::Client facade_;
};

}  // namespace kestovan::backup
