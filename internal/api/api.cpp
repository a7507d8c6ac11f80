#include "internal/api/api.hpp"

#include "internal/base/log.hpp"
#include "internal/utils/http/http.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::api {

Result<std::vector<std::string>> GetKestovanPublicIps(std::string_view apiUrl) {
  http::Request request{
      .url = fmt::format("{}/v1/config/publicIps", apiUrl),
      .redirects = http::Redirects::kAnyHttp,
      .timeout = http::RequestTimeLimit(),
  };
  auto response = http::Do(Context::Background(), request);
  if (!response) {
    log::Printf("[API] Failed to do request: {}", response.error());
    return Fail(response.error());
  }
  if (response->status != 200) {
    log::Printf("[API] Failed to get kestovan public ips: {}", response->status);
    return Failf("failed to get kestovan public ips: {}", response->status);
  }
  auto decoded = openapi::DecodeJson<PublicIpsResponse>(response->body);
  if (!decoded) {
    log::Printf("[API] Failed to decode response: {}", decoded.error());
    return Fail(decoded.error());
  }
  return std::move(decoded->Ips);
}

}  // namespace kestovan::api
