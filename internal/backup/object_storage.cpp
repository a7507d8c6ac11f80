/*
 * Turns a backup configuration into S3 settings, copying its plain fields, dropping the bucket
 * name from the front of the endpoint's host and asking the orchestrator for the secret values.
 */
#include "internal/backup/object_storage.hpp"

namespace kestovan::backup {

std::string CleanS3Endpoint(std::string_view endpoint, std::string_view bucket) {
  if (bucket.empty()) return std::string(endpoint);
  const size_t scheme = endpoint.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The dot belongs to the prefix: for bucket "data" the host "data.store" becomes "store", while
  // "database.store" stays as it is.
  const std::string prefix = std::string(bucket) + ".";
  if (endpoint.substr(host).starts_with(prefix)) {
    return std::string(endpoint.substr(0, host)) +
           std::string(endpoint.substr(host + prefix.size()));
  }
  return std::string(endpoint);
}

Result<S3Info> GetS3Info(const Context& ctx, OrchestratorClient& orchestrator,
                         std::string_view resourceUuid,
                         const openapi::BackupConfiguration& configuration,
                         std::string_view environmentUuid, std::string_view workspaceUuid,
                         bool fromInstance) {
  S3Info info;
  info.Provider = kS3ProviderOther;
  info.Bucket = configuration.S3BucketName;
  info.Region = configuration.S3Region;
  info.Endpoint = CleanS3Endpoint(configuration.S3Endpoint, configuration.S3BucketName);
  info.AccessKeyID = configuration.S3AccessKey;
  info.Path = configuration.S3Path;

  openapi::GetSecretRequest request;
  if (fromInstance) {
    request.SecretType = std::string(openapi::kSecretTypeInstancePoolPersistentVolumeBackup);
  } else {
    request.ServiceUuid = std::string(resourceUuid);
  }
  // Absent encrypted values are sent as an empty map, so the request still names the secret it
  // wants.
  request.Secrets = std::map<std::string, std::map<std::string, std::string>>{
      {configuration.S3SecretKeyUuid,
       configuration.EncryptedValues.value_or(std::map<std::string, std::string>{})}};
  request.WorkspaceUuid = std::string(workspaceUuid);
  request.EnvironmentUuid = std::string(environmentUuid);
  request.FromWorkspace = false;

  auto answer = orchestrator.GetSecret(ctx, request);
  if (!answer) return Fail(Wrap("failed to get secrets", answer.error()));
  // Only a failed call is an error. If the answer lacks the secret, or the secret lacks a field,
  // the values concerned stay empty, and the caller has to expect that.
  if (!answer->DecryptedSecrets) return info;
  const auto secret = answer->DecryptedSecrets->find(configuration.S3SecretKeyUuid);
  if (secret == answer->DecryptedSecrets->end()) return info;
  const auto field = [&](const char* name) {
    auto it = secret->second.find(name);
    return it == secret->second.end() ? std::string() : it->second;
  };
  info.SecretAccessKey = field("secretAccessKey");
  info.EncryptKey = field("encryptKey");
  return info;
}

}  // namespace kestovan::backup
