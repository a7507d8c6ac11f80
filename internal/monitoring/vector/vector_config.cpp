#include "internal/monitoring/vector/vector_config.hpp"

#include <fmt/format.h>

#include "config/embed.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/utils/compile_embed_template.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::vector {
namespace {

constexpr std::string_view kTemplateSet = "config/monitoring";
constexpr std::string_view kEnvoyContainerHost = "kestovan-service-mesh";
constexpr int kVectorServerPort = 6000;       // the aggregator's listener and its mesh port
constexpr int kVictoriaLogsEnvoyPort = 7428;  // the sidecar's local end of the log store link

std::string Join(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// The file `name` of `dir` rendered from `templateName`.
Result<bool> Render(std::string_view templateName, const std::string& dir, std::string_view name,
                    const texttemplate::Map& variables,
                    utils::FileMode mode = utils::FileMode::kShared) {
  const std::string path = Join(dir, name);
  return utils::CompileEmbedTemplate(embed::Set(kTemplateSet), templateName, path, path,
                                     texttemplate::Value::From(variables), mode);
}

}  // namespace

std::string HttpsEndpoint(std::string_view endpointUrl) {
  if (endpointUrl.starts_with("https://") || endpointUrl.starts_with("http://")) {
    return std::string(endpointUrl);
  }
  return fmt::format("https://{}", endpointUrl);
}

std::vector<S3Endpoint> S3Sinks(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) {
  const auto sink = [&](std::string input, std::string name, std::string path) {
    return S3Endpoint{
        .Input = std::move(input),
        .Name = std::move(name),
        .Region = s3Endpoint.Region,
        .Endpoint = HttpsEndpoint(s3Endpoint.EndpointUrl),
        .AccessKeyId = s3Endpoint.AccessKeyId,
        .SecretAccessKey = s3Endpoint.SecretAccessKey,
        .Bucket = s3Endpoint.BucketName,
        .Path = std::move(path),
    };
  };
  // The prefix is an argument, never part of the format: its own "%" stay as they are.
  const std::string& prefix = s3Endpoint.PathPrefix;
  return {
      sink("vector", "kestovan-s3",
           fmt::format("kestovan/{}/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M", prefix)),
      sink("lb", "lb-s3",
           fmt::format("kestovan/{}/accesslogs/{{{{ service_id }}}}/%Y/%m/%d/"
                       "{{{{ container_name }}}}_%F-%H-%M",
                       prefix)),
  };
}

Result<bool> WriteVectorClientConfig(const std::string& configDir, std::string_view environmentUuid,
                                     std::string_view instanceUuid) {
  if (auto valid = metadata::CheckUuidForm("environment group uuid", environmentUuid); !valid) {
    return Fail(valid.error());
  }
  if (auto valid = metadata::CheckUuidForm("instance uuid", instanceUuid); !valid) {
    return Fail(valid.error());
  }
  const texttemplate::Map variables{
      {"EnvoyContainerHost", texttemplate::Value::From(std::string(kEnvoyContainerHost))},
      {"VectorServerEnvoyPort", texttemplate::Value::From(kVectorServerPort)},
      {"VectorServerListenPort", texttemplate::Value::From(kVectorServerPort)},
      {"EnvironmentUuid", texttemplate::Value::From(std::string(environmentUuid))},
      {"InstanceUuid", texttemplate::Value::From(std::string(instanceUuid))},
  };
  return Render("vector-client.yml", configDir, kConfigFileName, variables);
}

Result<bool> WriteVectorServerConfig(const std::string& configDir,
                                     const std::vector<S3Endpoint>& sinks) {
  const texttemplate::Map variables{
      {"EnvoyContainerHost", texttemplate::Value::From(std::string(kEnvoyContainerHost))},
      {"VictoriaLogsEnvoyPort", texttemplate::Value::From(kVictoriaLogsEnvoyPort)},
      {"VectorServerListenPort", texttemplate::Value::From(kVectorServerPort)},
      {"VectorLogsRestoreScript",
       texttemplate::Value::From(fmt::format("{}/{}", kBackupPath, kRestoreScriptName))},
      {"S3Sinks", texttemplate::Value::From(sinks)},
  };
  return Render("vector-server.yml", configDir, kConfigFileName, variables,
                utils::FileMode::kSecret);
}

Result<bool> WriteRestoreScript(const std::string& backupsDir) {
  const texttemplate::Map variables{
      {"BackupPath", texttemplate::Value::From(std::string(kBackupPath))},
  };
  return Render("vector-logs-restore.sh", backupsDir, kRestoreScriptName, variables);
}

}  // namespace kestovan::vector
