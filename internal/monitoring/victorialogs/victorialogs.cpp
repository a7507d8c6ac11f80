/*
 * Brings up the log store of an environment group in a fixed order: sidecar, remotes file, restore
 * script, data directory, container. A step that returns an error ends the run, so the later ones
 * do not happen. A failing restore script is the exception: it is logged and the container is
 * started all the same.
 */
#include "internal/monitoring/victorialogs/victorialogs.hpp"

#include "internal/base/log.hpp"
#include "internal/metadata/resource_lock.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/monitoring/victorialogs/victorialogs_config.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/cmd/shell.hpp"

namespace kestovan::victorialogs {

Client::Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker)
    : settings_(std::move(settings)),
      recipe_(std::move(docker), monitoring::kVictoriaLogs,
              monitoring::RecipeTexts{.tag = "[VictoriaLogs]", .wrapRestartCheckError = false}) {}

Result<> Client::Run(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                     int32_t monitoringRetentionDays, const std::string& monitoringRetentionSize,
                     const std::string& lbServiceId, bool isFirstCall) {
  // Held until Run returns, so the time the restore script takes counts as part of the run.
  auto lock = recipe_.Serialise();
  const std::string name =
      monitoring::ContainerName(monitoring::kVictoriaLogs, settings_.EnvironmentGroupUuid);
  if (auto started = recipe_.StartSidecar(name, {}, lbServiceId, isFirstCall); !started) {
    return started;
  }
  // Has to come before the restore, whose script reads the remotes from this file.
  if (auto written = writeRcloneConfig(metadata::RcloneConfigFile(), s3Endpoint); !written) {
    return Fail(Wrap("failed to create rclone config file", written.error()));
  }
  // An error here means the lock could not be had, not that the script failed.
  if (auto restored = restoreVictorialogs(name); !restored) return restored;

  auto dataDir = monitoring::Recipe::MakeDirectory(name, "data", "data");
  if (!dataDir) return Fail(dataDir.error());
  const monitoring::ContainerSpec spec{
      "VICTORIALOGS",
      VictoriaLogsArgs(*dataDir, monitoringRetentionDays, monitoringRetentionSize),
      {monitoring::Volume("data", *dataDir)}};
  return recipe_.StartOrReload(name, spec, false);
}

Result<> Client::restoreVictorialogs(const std::string& containerName) {
  // The store's lock, handed to the script's command: a restore that an earlier worker left
  // running keeps the store busy until it ends. sudo keeps it while it waits for the script.
  auto lock = metadata::ResourceLock::TryLock(containerName);
  if (!lock) return Fail(lock.error());
  // Three outcomes are told apart: an error while locking, an empty value when another holder has
  // the lock, and the lock itself.
  if (!lock->has_value()) {
    return Failf("restore of container {} is already in progress", containerName);
  }
  // The script gets the lock's descriptor, so the lock outlasts this worker if it is stopped while
  // the script runs.
  const cmd::CommandResult result =
      cmd::RunCommand("sudo " + cmd::ShellQuote(metadata::VictorialogsRestoreScript()),
                      {.time_limit = metadata::BackupScriptTimeLimit(),
                       .outlives_worker = true,
                       .held_lock_fd = (*lock)->fd()});
  // Both endings return success; only the log shows a failed restore.
  if (result.ok()) return {};
  log::Printf("[VICTORIALOGS] Error restoring victorialogs data: {} : {}", *result.error,
              result.error_output);
  log::Print("Failed to restore victorialogs backups: ignore error");
  return {};
}

std::unique_ptr<Client> NewVictoriaLogsClient(Settings settings,
                                              std::shared_ptr<docker::Client> docker) {
  return std::make_unique<Client>(std::move(settings), monitoring::EngineOf(std::move(docker)));
}

}  // namespace kestovan::victorialogs
