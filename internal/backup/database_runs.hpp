// internal/backup/database_runs.hpp
//
// Database backups and restores of the instance role. A database cron entry (its backup info
// names a database backup configuration of the service) runs one one-shot container of the
// configuration's backup image, which reaches the database at "kestovan-service-mesh" port
// 3333 (the cron container's sidecar, linked by BuildDatabaseBackupLink) and the object store,
// and the run is reported to the orchestrator:
//   backup   StartServiceBackup, [StartForceBackup], the container, [DoneForceBackup],
//            DoneServiceBackup
//   restore  StartDatabaseRestore, the container, [DoneForceRestore], DoneDatabaseRestore
// ([..] for forced entries only). Every report carries "x-job-id" (the service's job) and
// "x-jwt-token". A backup container that fails or prints no archive line is reported as a
// failed backup and is not an error of the run; any other failure is both reported and
// returned (the cron run then sends its own end report).
//
// A restore of a configuration whose restore is still running sends no restore report (its
// done records carry no entry id and could close the running restore's record): the run
// fails with "restore already in progress", and the cron entry's end report says so.
// TriggerDatabaseRestore asks the orchestrator for a restore of every configuration after a
// replica was re-created, unless a restore entry of it is pending or running.
//
// The database password is the configuration's literal (placeholders replaced), else the
// secret store's "value" for its secret, asked for with the secret type
// "instancePoolPersistentVolumeBackup" the orchestrator expects for it, else empty. It
// reaches the container as DB_PASSWORD only; errors embedding container output are masked
// (backupfunctions).
//
// Job keys: "<configuration>-<unix seconds>" for a backup, the configuration uuid for a
// restore. Thread-safe: runs of different entries go at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/backup/backupfunctions/containers.hpp"
#include "internal/backup/orchestrator_client.hpp"
#include "internal/base/error.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

using Service = openapi::ListServicesResponseService;
using CronEntry = openapi::ServiceDeploymentCronHistory;

// What a database run needs of the engine: the service's variables and the two containers.
class DatabaseContainers {
 public:
  virtual ~DatabaseContainers() = default;
  virtual Result<interpolations::Interpolation> GetServiceInterpolation(
      const Service& service, const std::string& containerId) = 0;
  virtual Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::DatabaseStandardBackupInfo& backup) = 0;
  virtual Result<> DownloadAndRestore(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::DatabaseStandardRestoreInfo& restore) = 0;
};

// DatabaseContainers on the local engine. `engine` must outlive it.
class EngineDatabaseContainers final : public DatabaseContainers {
 public:
  explicit EngineDatabaseContainers(docker::Client& engine) : engine_(engine) {}
  Result<interpolations::Interpolation> GetServiceInterpolation(
      const Service& service, const std::string& containerId) override;
  Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::DatabaseStandardBackupInfo& backup) override;
  Result<> DownloadAndRestore(const backupfunctions::ContainerInfo& info,
                              const backupfunctions::DatabaseStandardRestoreInfo& restore) override;

 private:
  docker::Client& engine_;
};

// The archive retention in whole days, truncated toward zero (7.9 gives 7).
int32_t ArchiveRetentionDays(float backupRetentionDays);

// The password of `configuration` (see above). Errors: "failed to get secrets: <cause>",
// "failed to get secrets" (nothing decrypted), "failed to get password for database backup
// <name>".
Result<std::string> GetDatabaseBackupPassword(
    OrchestratorClient& orchestrator, const Service& service,
    const openapi::ServiceDatabaseBackupSchema& configuration,
    const interpolations::Interpolation& variables);

class DatabaseRuns {
 public:
  // All must outlive this object. `jobs` holds the runs' keys.
  DatabaseRuns(OrchestratorClient& orchestrator, DatabaseContainers& containers,
               jobmanager::Manager& jobs);

  // Runs the entry's restore (IsRestore) or backup and sends its reports; the run's error.
  Result<> RunDatabaseBackupOrRestoreContainer(const Service& service, const CronEntry& cron);
  // The reports of a run that failed with `error` before its container could start; nothing
  // for an entry without a configuration.
  void NotifyDatabaseBackupOrRestoreDone(const Service& service, const CronEntry& cron,
                                         const Error& error);
  // Asks for a restore of each configuration of `service` after its container was re-created
  // (`containerWillRestart`), unless `cronHistory` holds a pending or running restore of it.
  void TriggerDatabaseRestore(const Service& service, const std::vector<CronEntry>& cronHistory,
                              bool containerWillRestart);

 private:
  struct Prepared;
  // The configuration, its object store and the container's task, or the run's error (its
  // log line written). `what` is "backup" or "restore" for the S3 error text.
  Result<Prepared> prepare(const Service& service, const CronEntry& cron, const std::string& what,
                           bool logFailures);
  Result<> runDatabaseBackupContainer(const Service& service, const CronEntry& cron,
                                      openapi::DoneBackupRequest& report);
  Result<> runDatabaseRestoreContainer(const Service& service, const CronEntry& cron);
  Result<> notifyDatabaseBackupDone(const Service& service, const CronEntry& cron,
                                    openapi::DoneBackupRequest report, const Error* error);
  Result<> notifyDatabaseRestoreDone(const Service& service, const CronEntry& cron,
                                     const Error* error);

  OrchestratorClient& orchestrator_;
  DatabaseContainers& containers_;
  jobmanager::Manager& jobs_;
};

}  // namespace kestovan::backup
