/*
 * Completes a monitoring run's storage record with its secret key and trims the storage endpoint
 * for the metrics store. GetS3Info makes one request to the orchestrator's secret store and fills
 * a copy of the record from the answer; FormatEndpointForMimir is independent of it and works on
 * text alone.
 */
#include "internal/monitoring/monitorings3/monitorings3.hpp"

#include <map>

namespace kestovan::monitorings3 {
namespace {

bool RemovePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

Client NewS3Client(Settings settings) { return Client(std::move(settings)); }

Result<openapi::EnvironmentMonitoringRunS3Endpoint> Client::GetS3Info(
    const Context& ctx, std::string_view workspaceUuid,
    const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) const {
  openapi::GetSecretRequest request;
  request.SecretType = std::string(openapi::kSecretTypeMonitoring);
  // Nested by key uuid, then field name; the answer is looked up by the same uuid.
  request.Secrets = std::map<std::string, std::map<std::string, std::string>>{
      {s3Endpoint.SecretAccessKeyUuid, {{"SecretAccessKey", s3Endpoint.EncryptedSecretAccessKey}}}};
  request.WorkspaceUuid = std::string(workspaceUuid);
  request.EnvironmentUuid = settings_.EnvironmentGroupUuid;
  request.FromWorkspace = false;

  auto answer = orchestrator_.GetSecret(ctx, request);
  if (!answer) return Fail(answer.error());

  // Starting from a copy keeps a clear key already in the record as the fallback when the answer
  // has none.
  openapi::EnvironmentMonitoringRunS3Endpoint info = s3Endpoint;
  if (answer->DecryptedSecrets) {
    auto secret = answer->DecryptedSecrets->find(s3Endpoint.SecretAccessKeyUuid);
    // One field was asked for; its name in the answer does not matter.
    if (secret != answer->DecryptedSecrets->end() && !secret->second.empty()) {
      info.SecretAccessKey = secret->second.begin()->second;
    }
  }
  if (info.SecretAccessKey.empty()) return Failf("decrypt key not found");
  return info;
}

std::string FormatEndpointForMimir(std::string_view endpoint, std::string_view bucket) {
  RemovePrefix(endpoint, "https://");
  RemovePrefix(endpoint, "http://");
  // The "." is only tested here, not removed: "metrics.s3.example.com/" becomes
  // ".s3.example.com/", and the last two steps leave "s3.example.com".
  if (!bucket.empty() && endpoint.starts_with(bucket) &&
      endpoint.substr(bucket.size()).starts_with(".")) {
    endpoint.remove_prefix(bucket.size());
  }
  if (endpoint.ends_with("/")) endpoint.remove_suffix(1);
  RemovePrefix(endpoint, ".");
  return std::string(endpoint);
}

}  // namespace kestovan::monitorings3
