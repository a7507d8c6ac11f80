/*
 * Carries a database cron entry from its start report to its done report. The public run method
 * picks backup or restore; the runner announces the start, lets prepare() turn configuration,
 * object store, variables and password into a container task, and hands it to DatabaseContainers.
 * The outcome goes to the matching notify method, which reports success and failure alike, except
 * for a restore refused as busy. Runs share the job manager, whose keys turn away overlapping
 * ones. The start call has to come first, as its answer supplies the backup's history uuid or the
 * restore's archive name.
 */
#include "internal/backup/database_runs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "internal/backup/object_storage.hpp"
#include "internal/backup/run_settings.hpp"
#include "internal/base/log.hpp"

namespace kestovan::backup {
namespace {

constexpr char kDatabaseHost[] = "kestovan-service-mesh";
// Must equal kDatabaseLinkLocalPort, where BuildDatabaseBackupLink exposes the database; with
// different numbers the container would try a port that has no link behind it.
constexpr int32_t kDatabasePort = 3333;

const std::string& ConfigurationUuid(const CronEntry& cron) {
  return cron.BackupInfo.DatabaseBackupConfigurationUuid;
}

// The pointer aims into `service`'s own list, so it is good only while that list lives unchanged.
// With duplicate uuids the first entry wins; null means no match.
const openapi::ServiceDatabaseBackupSchema* FindConfiguration(const Service& service,
                                                              const std::string& uuid) {
  for (const auto& configuration : service.DatabaseBackupConfigurations) {
    if (configuration.BackupUuid == uuid) return &configuration;
  }
  return nullptr;
}

// Logs `line` and fails with `text`: the run's error texts repeat their log lines.
std::unexpected<Error> LogAndFail(const std::string& line, const std::string& text) {
  log::Print(line);
  // std::unexpected converts to a failed Result of any value type, so prepare() and the Result<>
  // methods can both return this.
  return Fail(Error(text));
}

}  // namespace

Result<interpolations::Interpolation> EngineDatabaseContainers::GetServiceInterpolation(
    const Service& service, const std::string& containerId) {
  return engine_.GetServiceInterpolation(service, containerId);
}

Result<backupfunctions::OutputBackupInfo> EngineDatabaseContainers::CompressAndUpload(
    const backupfunctions::ContainerInfo& info,
    const backupfunctions::DatabaseStandardBackupInfo& backup) {
  return backupfunctions::DatabaseStandardCompressAndUpload(info, backup, engine_);
}

Result<> EngineDatabaseContainers::DownloadAndRestore(
    const backupfunctions::ContainerInfo& info,
    const backupfunctions::DatabaseStandardRestoreInfo& restore) {
  return backupfunctions::DatabaseStandardDownloadAndRestore(info, restore, engine_);
}

// The cast drops the fraction: 0.5 gives 0, 30.2 gives 30. The input has to fit int32_t, because
// C++ leaves the conversion undefined outside that range.
int32_t ArchiveRetentionDays(float backupRetentionDays) {
  return static_cast<int32_t>(backupRetentionDays);
}

// Sources in order of precedence: a non-empty literal wins even if a secret uuid is also set, then
// the secret, then no password. Placeholders are replaced in the literal only, not in a decrypted
// value.
Result<std::string> GetDatabaseBackupPassword(
    OrchestratorClient& orchestrator, const Service& service,
    const openapi::ServiceDatabaseBackupSchema& configuration,
    const interpolations::Interpolation& variables) {
  if (!configuration.DatabasePassword.empty()) {
    return variables.ComputeText(configuration.DatabasePassword);
  }
  const std::string& secretUuid = configuration.DatabasePasswordSecretUuid;
  // Neither source set is a valid setup and succeeds with an empty password, unlike a named secret
  // that yields nothing.
  if (secretUuid.empty()) return std::string();
  openapi::GetSecretRequest request;
  request.SecretType = std::string(openapi::kSecretTypeInstancePoolPersistentVolumeBackup);
  request.Secrets = std::map<std::string, std::map<std::string, std::string>>{
      {secretUuid, configuration.DatabasePasswordEncryptedValue.value_or(
                       std::map<std::string, std::string>{})}};
  request.WorkspaceUuid = service.WorkspaceUuid;
  request.EnvironmentUuid = service.EnvironmentUuid;
  request.ServiceUuid = service.ServiceUuid;
  request.FromWorkspace = false;
  auto answer = orchestrator.GetSecret(Context::Background(), request);
  if (!answer) return Fail(Wrap("failed to get secrets", answer.error()));
  const auto& decrypted = answer->DecryptedSecrets;
  // A successful call can still bring no map or an empty one; there is no cause to wrap then.
  if (!decrypted || decrypted->empty()) return Fail(Error("failed to get secrets"));
  std::string password;
  if (auto secret = decrypted->find(secretUuid); secret != decrypted->end()) {
    if (auto value = secret->second.find("value"); value != secret->second.end()) {
      password = value->second;
    }
  }
  // Catches a missing uuid, a missing "value" field and an empty value alike, so a named secret
  // can't pass for the no-password case.
  if (password.empty()) {
    return Failf("failed to get password for database backup {}", configuration.BackupName);
  }
  return password;
}

// What prepare() gives a runner. `configuration` points into the caller's Service, so a Prepared
// must not outlive it.
struct DatabaseRuns::Prepared {
  const openapi::ServiceDatabaseBackupSchema* configuration = nullptr;
  backupfunctions::ContainerInfo info;
  backupfunctions::DatabaseStandardBackupInfo task;
};

DatabaseRuns::DatabaseRuns(OrchestratorClient& orchestrator, DatabaseContainers& containers,
                           jobmanager::Manager& jobs)
    : orchestrator_(orchestrator), containers_(containers), jobs_(jobs) {}

// The restore key is taken here and held until the done report is sent; a backup takes its key in
// its runner and drops it before the report. A failure to report is ignored in both cases, and the
// run's own result is returned.
Result<> DatabaseRuns::RunDatabaseBackupOrRestoreContainer(const Service& service,
                                                           const CronEntry& cron) {
  if (cron.BackupInfo.IsRestore) {
    jobmanager::JobKey key(jobs_, ConfigurationUuid(cron));
    if (!key) {
      return LogAndFail(fmt::format("[Backup] Restore already in progress for backup {}",
                                    ConfigurationUuid(cron)),
                        "restore already in progress");
    }
    auto ran = runDatabaseRestoreContainer(service, cron);
    (void)notifyDatabaseRestoreDone(service, cron, ran ? nullptr : &ran.error());
    return ran;
  }
  // Lives outside the runner so that whatever was filled in before a failure, above all the
  // history uuid, still reaches the done report.
  openapi::DoneBackupRequest report;
  auto ran = runDatabaseBackupContainer(service, cron, report);
  (void)notifyDatabaseBackupDone(service, cron, report, ran ? nullptr : &ran.error());
  return ran;
}

void DatabaseRuns::NotifyDatabaseBackupOrRestoreDone(const Service& service, const CronEntry& cron,
                                                     const Error& error) {
  // notifyDatabaseRestoreDone has no check for an empty uuid, so this line is what keeps a restore
  // entry without a configuration from sending a nameless report.
  if (ConfigurationUuid(cron).empty()) return;
  if (cron.BackupInfo.IsRestore) {
    (void)notifyDatabaseRestoreDone(service, cron, &error);
  } else {
    (void)notifyDatabaseBackupDone(service, cron, {}, &error);
  }
}

// Resolves configuration, object store, variables and password in that order and stops at the
// first failure, before any container starts. `logFailures` governs only the first two steps;
// failures of the other two are logged either way.
Result<DatabaseRuns::Prepared> DatabaseRuns::prepare(const Service& service, const CronEntry& cron,
                                                     const std::string& what, bool logFailures) {
  const std::string& uuid = ConfigurationUuid(cron);
  auto fail = [&](const std::string& line, const std::string& text) {
    if (logFailures) log::Print(line);
    return Fail(Error(text));
  };
  Prepared prepared;
  prepared.configuration = FindConfiguration(service, uuid);
  if (!prepared.configuration) {
    return fail(fmt::format("[Backup] Failed to find database backup configuration {}", uuid),
                fmt::format("failed to find database backup configuration {}", uuid));
  }
  const auto& configuration = *prepared.configuration;
  const auto& settings = configuration.BackupConfiguration;
  S3Info store;
  // An empty region is no error: the lookup is skipped and `store` stays default-constructed.
  if (!settings.S3Region.empty()) {
    auto resolved = GetS3Info(Context::Background(), orchestrator_, service.ServiceUuid, settings,
                              service.EnvironmentUuid, service.WorkspaceUuid, false);
    if (!resolved) {
      return fail(fmt::format("[Backup] Failed to get S3 info for {} {} for service {}: {}", what,
                              configuration.BackupName, service.ServiceId, resolved.error()),
                  fmt::format("failed to get S3 info for {} {} for service {}: {}", what,
                              configuration.BackupName, service.ServiceId, resolved.error()));
    }
    store = std::move(*resolved);
  }
  log::Printf("[Backup] Running database {} {} for service {}", what, configuration.BackupName,
              service.ServiceId);
  auto variables = containers_.GetServiceInterpolation(service, cron.ContainerId);
  if (!variables) {
    return LogAndFail(
        fmt::format("[Backup] Failed to get service interpolation: {}", variables.error()),
        fmt::format("failed to get service interpolation: {}", variables.error()));
  }
  auto password = GetDatabaseBackupPassword(orchestrator_, service, configuration, *variables);
  if (!password) {
    return LogAndFail(fmt::format("[Backup] Failed to get database password: {}", password.error()),
                      fmt::format("failed to get database password: {}", password.error()));
  }

  prepared.info.JobId = service.JobId;
  prepared.info.ResourceUuid = service.ServiceUuid;
  prepared.info.ResourceId = service.ServiceId;
  prepared.info.EnvironmentUuid = service.EnvironmentUuid;
  prepared.info.MainContainerId = cron.ContainerId;
  prepared.info.ContainerId = cron.ContainerId;
  prepared.info.CpuLimit = settings.BackupCpuLimit;
  prepared.info.MemoryLimitMiB = settings.BackupMemoryLimitMiB;

  auto& task = prepared.task;
  task.BackupImage = configuration.BackupImage;
  task.DatabaseUser = variables->ComputeText(configuration.DatabaseUser);
  task.DatabasePassword = std::move(*password);
  task.DatabaseNames = variables->ComputeText(configuration.DatabaseName);
  task.DatabaseHost = kDatabaseHost;
  task.DatabasePort = kDatabasePort;
  task.Store = ArchiveStore(settings, store);
  return prepared;
}

Result<> DatabaseRuns::runDatabaseBackupContainer(const Service& service, const CronEntry& cron,
                                                  openapi::DoneBackupRequest& report) {
  const std::string& uuid = ConfigurationUuid(cron);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With the start second in the key, only backups of one configuration that begin within the same
  // second exclude each other: at second 1000 the key for cfg-1 is "cfg-1-1000".
  jobmanager::JobKey key(jobs_, fmt::format("{}-{}", uuid, now));
  if (!key) {
    return LogAndFail(fmt::format("[Backup] Backup already in progress for backup {}", uuid),
                      "backup already in progress");
  }
  report.ServiceUuid = service.ServiceUuid;
  report.BackupUuid = uuid;
  report.Success = true;
  const auto headers = RunHeaders(service.JobId);

  openapi::StartBackupRequest start;
  start.From = openapi::kBackupTypeDatabase;
  start.ServiceUuid = service.ServiceUuid;
  start.BackupUuid = uuid;
  auto started = orchestrator_.StartServiceBackup(Context::Background(), start, headers);
  if (!started) {
    return LogAndFail(fmt::format("[Backup] Failed to start backup: {}", started.error()),
                      fmt::format("failed to start backup: {}", started.error()));
  }
  // Stored before the next call that can fail, so the done report names this history record even
  // if the force start is refused.
  report.BackupHistoryUuid = started->BackupHistoryUuid;
  if (cron.IsForceRun) {
    openapi::StartForceBackupRequest force;
    force.BackupUuid = uuid;
    if (auto forced = orchestrator_.StartForceBackup(Context::Background(), force, headers);
        !forced) {
      return LogAndFail(fmt::format("[Backup] Failed to start force backup: {}", forced.error()),
                        fmt::format("failed to start force backup: {}", forced.error()));
    }
  }
  // Checked after the force start, so a forced entry without a history uuid has sent both start
  // calls by now.
  if (report.BackupHistoryUuid.empty()) {
    return LogAndFail("[Backup] Failed to get backup history UUID",
                      "failed to get backup history UUID");
  }
  auto prepared = prepare(service, cron, "backup", true);
  if (!prepared) return Fail(prepared.error());
  const auto& name = prepared->configuration->BackupName;

  backupfunctions::OutputBackupInfo archive;
  std::optional<Error> containerError;
  // If the format runs no container, `archive` stays empty and the name check below reports the
  // backup as failed.
  if (RunsAContainer(prepared->task.Store.CompressionFormat)) {
    auto output = containers_.CompressAndUpload(prepared->info, prepared->task);
    if (output) {
      archive = *output;
    } else {
      containerError = output.error();
    }
  }
  report.BackupName = archive.ArchiveName;
  report.BackupSizeBytes = static_cast<float>(archive.SizeBytes);
  if (archive.ArchiveName.empty()) {
    log::Printf(
        "[Backup] Backup failed for database backup {} for service {} - archive name not "
        "found",
        name, service.ServiceId);
    report.Success = false;
    report.Error = "archive name not found";
  }
  // Has to follow the name check: a failed container leaves the archive name empty too, and its
  // own message must replace the general one.
  if (containerError) {
    log::Printf("[Backup] Backup failed for database backup {} for service {} - error: {}", name,
                service.ServiceId, *containerError);
    report.Success = false;
    report.Error = containerError->message();
  }
  log::Printf("[Backup] Backup done for database backup {} for service {}", name,
              service.ServiceId);
  return {};
}

// Asks the orchestrator first, as its answer decides whether the restore may go on and which
// archive is fetched. The caller holds the restore key and sends the done report for any error
// returned here.
Result<> DatabaseRuns::runDatabaseRestoreContainer(const Service& service, const CronEntry& cron) {
  const std::string& uuid = ConfigurationUuid(cron);
  openapi::StartDatabaseRestoreRequest start;
  start.BackupUuid = uuid;
  start.ServiceUuid = service.ServiceUuid;
  start.ContainerId = cron.ContainerId;
  auto started =
      orchestrator_.StartDatabaseRestore(Context::Background(), start, RunHeaders(service.JobId));
  if (!started) return Fail(Wrap("failed to start database restore", started.error()));
  if (!started->Ok) {
    return Fail(
        Error("failed to start database restore: backup does not exist or already in progress"));
  }
  // False keeps prepare() from logging a missing configuration or a failed object store lookup;
  // the text still travels in the returned error.
  auto prepared = prepare(service, cron, "restore", false);
  if (!prepared) return Fail(prepared.error());
  const auto& name = prepared->configuration->BackupName;
  if (RunsAContainer(prepared->task.Store.CompressionFormat)) {
    backupfunctions::DatabaseStandardRestoreInfo restore;
    restore.Backup = prepared->task;
    restore.ForceRestore = cron.IsForceRun;
    restore.RestoreArchive = started->ArchiveName;
    if (auto restored = containers_.DownloadAndRestore(prepared->info, restore); !restored) {
      log::Printf("[Backup] Restore failed for database backup {} for service {} - error: {}", name,
                  service.ServiceId, restored.error());
      return Fail(restored.error());
    }
  }
  log::Printf("[Backup] Restore done for database backup {} for service {}", name,
              service.ServiceId);
  return {};
}

// `report` is a copy, so changes stay local. With a null `error` the report's own Success and
// Error decide; that is how a failed container is reported although its run returned success.
Result<> DatabaseRuns::notifyDatabaseBackupDone(const Service& service, const CronEntry& cron,
                                                openapi::DoneBackupRequest report,
                                                const Error* error) {
  const std::string& uuid = ConfigurationUuid(cron);
  if (uuid.empty()) return {};
  report.BackupUuid = uuid;
  if (error || !report.Success) {
    report.Success = false;
    // A text already in the report is kept; the run's error only fills an empty one.
    if (report.Error.empty() && error) report.Error = error->message();
  }
  const auto headers = RunHeaders(service.JobId);
  // The force report's result is dropped, so a refusal there doesn't keep DoneServiceBackup from
  // being sent.
  if (cron.IsForceRun) {
    openapi::DoneForceBackupRequest force;
    force.BackupUuid = uuid;
    force.Success = report.Success;
    force.Error = report.Error;
    (void)orchestrator_.DoneForceBackup(Context::Background(), force, headers);
  }
  if (auto done = orchestrator_.DoneServiceBackup(Context::Background(), report, headers); !done) {
    return LogAndFail(fmt::format("[Backup] Failed to done backup: {}", done.error()),
                      fmt::format("failed to done backup: {}", done.error()));
  }
  return {};
}

Result<> DatabaseRuns::notifyDatabaseRestoreDone(const Service& service, const CronEntry& cron,
                                                 const Error* error) {
  openapi::DoneForceRestoreRequest report;
  report.BackupUuid = ConfigurationUuid(cron);
  report.ServiceUuid = service.ServiceUuid;
  report.Success = error == nullptr;
  if (error) report.Error = error->message();
  const auto headers = RunHeaders(service.JobId);
  if (cron.IsForceRun) {
    // Here a refused force report ends the method, and DoneDatabaseRestore isn't sent; the callers
    // ignore the result, so the run's outcome stays as it was.
    if (auto done = orchestrator_.DoneForceRestore(Context::Background(), report, headers); !done) {
      return LogAndFail(fmt::format("[Backup] Failed to done force restore: {}", done.error()),
                        fmt::format("failed to done force restore: {}", done.error()));
    }
  }
  if (auto done = orchestrator_.DoneDatabaseRestore(Context::Background(), report, headers);
      !done) {
    return LogAndFail(fmt::format("[Backup] Failed to done restore: {}", done.error()),
                      fmt::format("failed to done restore: {}", done.error()));
  }
  return {};
}

// A refused request is logged and the loop goes on, so one configuration's failure doesn't cost
// the others their restore. The caller learns nothing of it.
void DatabaseRuns::TriggerDatabaseRestore(const Service& service,
                                          const std::vector<CronEntry>& cronHistory,
                                          bool containerWillRestart) {
  if (!containerWillRestart) return;
  for (const auto& configuration : service.DatabaseBackupConfigurations) {
    bool restoreUnderWay = false;
    for (const auto& cron : cronHistory) {
      // One entry has to meet all conditions at once: a finished restore or a pending backup of
      // the same configuration doesn't block a new restore. The flag stays true once set, whatever
      // entries follow.
      restoreUnderWay =
          restoreUnderWay ||
          (ConfigurationUuid(cron) == configuration.BackupUuid && cron.BackupInfo.IsRestore &&
           (cron.Status == openapi::kStatusPending || cron.Status == openapi::kStatusInProgress));
    }
    if (restoreUnderWay) {
      log::Printf("[Backup] Database backup restore already in progress for backup {}",
                  configuration.BackupUuid);
      continue;
    }
    log::Printf("[Backup] Triggering database backup restore for backup {}",
                configuration.BackupUuid);
    openapi::CreateDatabaseForceRestoreRequest request;
    request.BackupUuid = configuration.BackupUuid;
    request.ServiceUuid = service.ServiceUuid;
    if (auto created = orchestrator_.CreateDatabaseRestore(Context::Background(), request,
                                                           RunHeaders(service.JobId));
        !created) {
      log::Printf("[Backup] Failed to create database restore: {}", created.error());
    }
  }
}

}  // namespace kestovan::backup
