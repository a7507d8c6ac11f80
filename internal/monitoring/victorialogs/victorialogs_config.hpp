// internal/monitoring/victorialogs/victorialogs_config.hpp
//
// What the log store is started with: its command-line arguments, and the object-storage
// remotes that the host's restore script reads ("rclone.conf", built-in template of
// "config/monitoring": the remote "s3-kestovan-root" of type s3 and its alias "s3-kestovan" on
// the bucket). The remotes file carries the secret key: it is made 0600 at every write, and
// a value holding a CR or LF is refused before anything is written, since it would add a line
// of its own to the file. Pure apart from the file; thread-safe for different paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::victorialogs {

// The four arguments, in order: "-storageDataPath=<dataPath>", "-httpListenAddr=:<its service port,
// 9428>",
// "-retention.maxDiskSpaceUsageBytes=<retentionSize>", "-retentionPeriod=<retentionDays>d".
std::vector<std::string> VictoriaLogsArgs(const std::string& dataPath, int32_t retentionDays,
                                          const std::string& retentionSize);

// Renders the remotes of `s3Endpoint` onto `path` (the endpoint unchanged, with its clear
// secret key); whether it was written. The directory of `path` is not created.
Result<bool> writeRcloneConfig(const std::string& path,
                               const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint);

}  // namespace kestovan::victorialogs
