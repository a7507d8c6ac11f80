// pkg/externals/orchestrator/generated/ssh_api_service.hpp
//
// SshApiService: the operations for SSH session openings and closings.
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

class SshApiService {
 public:
  explicit SshApiService(APIClient* client) : client_(client) {}

  // PUT /ssh/{serviceUuid}/{containerId}/open/{serviceSshUuid}
  Result<UpdateJobResponse> OpenSsh(const Context& ctx, std::string_view serviceUuid,
                                    std::string_view containerId, std::string_view serviceSshUuid,
                                    CallInfo* info = nullptr);
  // PUT /ssh/{serviceUuid}/{containerId}/close/{serviceSshUuid}
  Result<UpdateJobResponse> CloseSsh(const Context& ctx, std::string_view serviceUuid,
                                     std::string_view containerId, std::string_view serviceSshUuid,
                                     CallInfo* info = nullptr);

 private:
  APIClient* client_;
};

}  // namespace kestovan::openapi
