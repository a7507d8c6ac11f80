// internal/monitoring/mimir/mimir_config.hpp
//
// The metrics store's configuration "mimir.yml" (template "mimir.yml" of "config/monitoring"):
// a single-tenant store whose tenant is the environment group, keeping its blocks in the
// monitoring run's object storage under the prefix "kestovanmimir<first segment of the path
// prefix>", for the retention the run asks. Every orchestrator value is written as a quoted
// YAML scalar, so none can change the file's structure. The file carries the object-storage
// secret key: it is made 0600 on every write. Pure apart from the file; thread-safe for
// different directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/monitoring/recipe/s3_endpoint.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::mimir {

using S3Endpoint = monitoring::S3Endpoint;

inline constexpr std::string_view kConfigFileName = "mimir.yml";
inline constexpr std::string_view kConfigPath = "/etc/mimir";  // the config volume's mount
inline constexpr std::string_view kDataPath = "/data/mimir";   // the data volume's mount
inline constexpr int kHttpListenPort = 9009;

// The store of a monitoring run (with its clear secret key): named "kestovan-mimir-S3", the
// endpoint in the metrics store's form (monitorings3::FormatEndpointForMimir), and the key
// prefix "kestovanmimir" followed by the text of PathPrefix before its first "-".
S3Endpoint S3EndpointOf(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint);

// Renders "mimir.yml" into `configDir`; whether it was written.
Result<bool> WriteMimirConfig(const std::string& configDir, std::string_view environmentUuid,
                              int32_t monitoringRetentionDays, const S3Endpoint& s3Endpoint);

}  // namespace kestovan::mimir
