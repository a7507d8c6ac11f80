#include "internal/monitoring/victorialogs/victorialogs_config.hpp"

#include <fmt/format.h>

#include <string_view>

#include "internal/backup/rclone_remotes.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::victorialogs {

std::vector<std::string> VictoriaLogsArgs(const std::string& dataPath, int32_t retentionDays,
                                          const std::string& retentionSize) {
  return {
      fmt::format("-storageDataPath={}", dataPath),
      fmt::format("-httpListenAddr=:{}", monitoring::kVictoriaLogs.servicePort),
      fmt::format("-retention.maxDiskSpaceUsageBytes={}", retentionSize),
      fmt::format("-retentionPeriod={}d", retentionDays),
  };
}

Result<bool> writeRcloneConfig(const std::string& path,
                               const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) {
  struct Variable {
    std::string_view name, option;  // in the template, in the file
    const std::string& value;
  };
  const Variable values[] = {
      {"Region", "region", s3Endpoint.Region},
      {"Endpoint", "endpoint", s3Endpoint.EndpointUrl},
      {"AccessKeyId", "access_key_id", s3Endpoint.AccessKeyId},
      {"SecretAccessKey", "secret_access_key", s3Endpoint.SecretAccessKey},
      {"Bucket", "remote", s3Endpoint.BucketName},
  };
  texttemplate::Map variables;
  for (const Variable& variable : values) {
    if (auto valid = backup::CheckRcloneValue(variable.option, variable.value); !valid) {
      return Fail(valid.error());
    }
    variables.emplace(variable.name, texttemplate::Value::From(variable.value));
  }
  return monitoring::RenderFile("rclone.conf", path, variables, utils::FileMode::kSecret);
}

}  // namespace kestovan::victorialogs
