// internal/monitoring/victorialogs/victorialogs.hpp
//
// The log store of an environment group on its server host: the container
// <g>-monitoring-victorialogs-<g>, run by the monitoring recipe (internal/monitoring/recipe)
// behind its mesh sidecar, which keeps the logs the aggregator sends in its "data" directory
// for the retention the monitoring run gives. Each run also writes the object-storage remotes
// of the host restore script (metadata::RcloneConfigFile(), 0600; victorialogs_config.hpp) and
// runs that script (metadata::VictorialogsRestoreScript(), through sudo, as one quoted shell
// word, within metadata::BackupScriptTimeLimit() and left running by a stop of the worker),
// whose failure is logged and otherwise ignored. The script holds the store's lock file
// (metadata::ResourceLock, named by the container) until it ends; a run that finds it held
// fails with "restore of container <name> is already in progress", running neither the script
// nor the container. There is no configuration file and no
// SIGHUP: new retention values change the container's arguments, which re-creates it.
//
// Errors: the sidecar's and the re-creation check's as they are, "failed to create rclone
// config file: ..." (the file's directory is never created), "failed to create data directory:
// ..." and the engine's error of a launch. The object-storage record is never logged.
// Thread-safe: runs are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::victorialogs {

struct Settings {
  std::string EnvironmentGroupUuid;
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker);

  Result<> Run(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
               int32_t monitoringRetentionDays, const std::string& monitoringRetentionSize,
               const std::string& lbServiceId, bool isFirstCall);

 private:
  // Runs the host restore script, handed the lock of the store `containerName`; its failure
  // is logged, never returned. Fails when a restore still holds that lock (one that a killed or
  // stopped worker left running): the run fails, and its retry takes the restore up later.
  Result<> restoreVictorialogs(const std::string& containerName);

  const Settings settings_;
  monitoring::Recipe recipe_;
};

std::unique_ptr<Client> NewVictoriaLogsClient(Settings settings,
                                              std::shared_ptr<docker::Client> docker);

}  // namespace kestovan::victorialogs
