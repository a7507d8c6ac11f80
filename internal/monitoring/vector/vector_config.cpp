/*
 * Renders the files of both log roles: each writer fills a map with the variables its template
 * looks up and passes it to Render, whose bool tells the caller whether the file changed. Ports
 * come from the services table, so the files use the same numbers as the sidecars. For the
 * aggregator, S3Sinks first builds the archive records, escaping or refusing a path prefix that
 * would be read as a template, and its result is the input of WriteVectorServerConfig.
 */
#include "internal/monitoring/vector/vector_config.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/service_variables.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::vector {
namespace {

// A text value that owns its copy.
texttemplate::Value Text(std::string_view text) {
  return texttemplate::Value::From(std::string(text));
}

std::string Join(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// The file `name` of `dir` rendered from `templateName`.
Result<bool> Render(std::string_view templateName, const std::string& dir, std::string_view name,
                    const texttemplate::Map& variables,
                    utils::FileMode mode = utils::FileMode::kShared) {
  return monitoring::RenderFile(templateName, Join(dir, name), variables, mode);
}

// `text` with each "%" doubled: the aggregator's literal percent sign, so that no part of it is
// read as a time item ("%Y").
std::string LiteralPercentSigns(std::string_view text) {
  // "50%Y" becomes "50%%Y", which the aggregator writes out as "50%Y" again.
  std::string literal;
  for (char c : text) {
    literal += c;
    if (c == '%') literal += '%';
  }
  return literal;
}

}  // namespace

std::string DockerSocketPath() {
  const char* path = std::getenv("DOCKER_SOCKET_PATH");
  // The null test must come first, as reading through a null pointer is undefined. A variable set
  // to the empty text counts as unset.
  return path != nullptr && *path != '\0' ? path : kDefaultDockerSocket;
}

std::string HttpsEndpoint(std::string_view endpointUrl) {
  // A bare "store:9000" gets https in front; an endpoint that already names http keeps it, so a
  // plain-text store stays reachable.
  if (endpointUrl.starts_with("https://") || endpointUrl.starts_with("http://")) {
    return std::string(endpointUrl);
  }
  return fmt::format("https://{}", endpointUrl);
}

std::vector<S3Endpoint> S3Sinks(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) {
  // The two archives differ just in input, name and key path; region, keys and bucket are shared.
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
  // The aggregator reads "{{ name }}" in a key prefix as a field of each line, which the line's
  // sender controls, and has no way to write the braces literally.
  if (s3Endpoint.PathPrefix.find("{{") != std::string::npos ||
      s3Endpoint.PathPrefix.find("}}") != std::string::npos) {
    log::Printf(
        "[VectorServer] Object-storage archives left out: the path prefix {} holds template "
        "braces",
        text::Quote(s3Endpoint.PathPrefix));
    // Both archives use the prefix, so both are dropped. An empty list is no error: the rest of
    // the configuration is still written.
    return {};
  }
  // Only the prefix is escaped. The "%Y" and the like in the formats below must stay single, or
  // the aggregator would not expand them to the date.
  const std::string prefix = LiteralPercentSigns(s3Endpoint.PathPrefix);
  // fmt halves doubled braces, so "{{{{ service_id }}}}" comes out as "{{ service_id }}", a field
  // the aggregator fills for each line. With the prefix "a%b" the second path contains
  // "a%%b/accesslogs/{{ service_id }}/%Y".
  return {
      sink("vector", "kestovan-s3",
           fmt::format("kestovan/{}/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M", prefix)),
      sink("lb", "lb-s3",
           fmt::format("kestovan/{}/accesslogs/{{{{ service_id }}}}/%Y/%m/%d/"
                       "{{{{ container_name }}}}_%F-%H-%M",
                       prefix)),
  };
}

Result<> CheckHostIds(std::string_view environmentUuid, std::string_view instanceUuid) {
  // The group is checked first, so when both ids are malformed the error names the group.
  if (auto valid = metadata::CheckUuidForm("environment group uuid", environmentUuid); !valid) {
    return valid;
  }
  return metadata::CheckUuidForm("instance uuid", instanceUuid);
}

Result<bool> WriteVectorClientConfig(const std::string& configDir, std::string_view environmentUuid,
                                     std::string_view instanceUuid) {
  // Repeated here for callers that do not come through RunVectorClient, since both ids are written
  // into the file.
  if (auto valid = CheckHostIds(environmentUuid, instanceUuid); !valid) return Fail(valid.error());
  // Both ports are 6000 in the present table but come from different fields, so swapping them
  // would go unnoticed until one of them changes.
  const texttemplate::Map variables{
      {"EnvoyContainerHost", Text(docker::kServiceMeshHost)},
      // The shipper's sidecar offers the link to the aggregator on the aggregator's mesh port;
      // the micro virtual machines deliver on the port the aggregator listens on.
      {"VectorServerEnvoyPort", texttemplate::Value::From(monitoring::kVectorServer.meshPort)},
      {"VectorServerListenPort", texttemplate::Value::From(monitoring::kVectorServer.servicePort)},
      {"EnvironmentUuid", Text(environmentUuid)},
      {"InstanceUuid", Text(instanceUuid)},
  };
  return Render("vector-client.yml", configDir, kConfigFileName, variables);
}

Result<bool> WriteVectorServerConfig(const std::string& configDir,
                                     const std::vector<S3Endpoint>& sinks) {
  // The log store is addressed by its mesh port 7428, not its service port 9428, because the
  // traffic goes through the sidecar. The script path is the one seen inside the container, not
  // the host directory it is written to.
  const texttemplate::Map variables{
      {"EnvoyContainerHost", Text(docker::kServiceMeshHost)},
      {"VictoriaLogsEnvoyPort", texttemplate::Value::From(monitoring::kVictoriaLogs.meshPort)},
      {"VectorServerListenPort", texttemplate::Value::From(monitoring::kVectorServer.servicePort)},
      {"VectorLogsRestoreScript", Text(fmt::format("{}/{}", kBackupPath, kRestoreScriptName))},
      {"S3Sinks", texttemplate::Value::From(sinks)},
  };
  // The sinks carry the clear secret key, so this file cannot use the shared default mode of the
  // others.
  return Render("vector-server.yml", configDir, kConfigFileName, variables,
                utils::FileMode::kSecret);
}

Result<bool> WriteRestoreScript(const std::string& backupsDir) {
  // The script runs inside the container, so it is given the mount point, while `backupsDir` is
  // the host directory behind it.
  const texttemplate::Map variables{
      {"BackupPath", Text(kBackupPath)},
  };
  return Render("vector-logs-restore.sh", backupsDir, kRestoreScriptName, variables);
}

}  // namespace kestovan::vector
