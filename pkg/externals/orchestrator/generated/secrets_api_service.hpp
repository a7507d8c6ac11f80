// pkg/externals/orchestrator/generated/secrets_api_service.hpp
//
// SecretsApiService: the operations for secret decryption.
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

class SecretsApiService {
 public:
  explicit SecretsApiService(APIClient* client) : client_(client) {}

  // POST /secrets
  Result<GetSecretResponse> GetSecret(const Context& ctx, const GetSecretRequest& body,
                                      CallInfo* info = nullptr);

 private:
  APIClient* client_;
};

}  // namespace kestovan::openapi
