/*
 * Maps the orchestrator's object-storage record to the store's own form and renders "mimir.yml"
 * from it. S3EndpointOf comes first and its result goes into WriteMimirConfig, which adds the
 * tenant, the retention and the data paths.
 */
#include "internal/monitoring/mimir/mimir_config.hpp"

#include "internal/monitoring/monitorings3/monitorings3.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::mimir {

S3Endpoint S3EndpointOf(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) {
  // Without a dash, find gives npos and substr keeps the whole prefix: "single" ends as
  // "kestovanmimirsingle", "alpha-beta" as "kestovanmimiralpha", and "-leading" adds nothing.
  const std::string_view prefix = s3Endpoint.PathPrefix;
  return S3Endpoint{
      .Input = "",
      .Name = "kestovan-mimir-S3",
      .Region = s3Endpoint.Region,
      .Endpoint =
          monitorings3::FormatEndpointForMimir(s3Endpoint.EndpointUrl, s3Endpoint.BucketName),
      .AccessKeyId = s3Endpoint.AccessKeyId,
      .SecretAccessKey = s3Endpoint.SecretAccessKey,
      .Bucket = s3Endpoint.BucketName,
      .Path = "kestovanmimir" + std::string(prefix.substr(0, prefix.find('-'))),
  };
}

Result<bool> WriteMimirConfig(const std::string& configDir, std::string_view environmentUuid,
                              int32_t monitoringRetentionDays, const S3Endpoint& s3Endpoint) {
  using texttemplate::Value;
  // The mount inside the container, not `configDir` on the host, because the store itself opens
  // these paths.
  const std::string dataDir(kDataPath);
  const texttemplate::Map variables{
      {"EnvironmentUuid", Value::From(std::string(environmentUuid))},
      {"HttpListenPort", Value::From(kHttpListenPort)},
      {"MonitoringRetentionDays", Value::From(monitoringRetentionDays)},
      {"MimirDataDir", Value::From(dataDir)},
      {"MimirTsdbDir", Value::From(dataDir + "/tsdb")},
      {"MimirTsdbSyncDir", Value::From(dataDir + "/tsdb-sync")},
      {"MimirRulesDir", Value::From(dataDir + "/rules")},
      {"S3Endpoint", Value::From(s3Endpoint)},
  };
  return monitoring::RenderFile(kConfigFileName, configDir + "/" + std::string(kConfigFileName),
                                Value::From(variables), utils::FileMode::kSecret);
}

}  // namespace kestovan::mimir
