// internal/workers/instanceworker/backup_client.hpp
//
// The role's backup client over the backup module: the services message registers volumes
// and micro virtual machines in the process-wide backup lists, the client reconciles its cron
// schedules and the remotes of new machines, and the backup and restore container names are
// kept from clean-up. Database cron entries run their backups and restores, and a replica's
// re-creation asks for its database restores (database_runs.hpp). What a schedule's firing
// runs, the forced backups and restores, the restores at start and before a replica starts
// and the persistent shared volume refresh are not in this build: those steps do nothing here.
// Thread-safe (the backup module is).
#pragma once

#include <string>
#include <vector>

#include "internal/backup/client.hpp"
#include "internal/backup/database_runs.hpp"
#include "internal/workers/instanceworker/not_built.hpp"

namespace kestovan::instanceworker {

class ScheduledBackups final : public NotBuiltBackupRuns {
 public:
  // Both must outlive this object.
  ScheduledBackups(backup::Client& client, backup::DatabaseRuns& databaseRuns)
      : client_(client), databaseRuns_(databaseRuns) {}

  void ResetLists() override;
  void ClearDesiredBackupHashes() override;
  void AddServiceVolumes(const Service& service, const std::string& containerId,
                         const std::vector<openapi::ServiceVolumeSchema>& volumes) override;
  void AddMicroVM(const Service& service, const std::string& containerId,
                  const openapi::BackupConfiguration& configuration) override;
  void CleanupAndUpdateCronVolumeBackups() override;
  void CleanupAndUpdateCronMicroVMBackups() override;
  std::vector<std::string> GetBackupContainerIds() override;
  Result<> RunDatabaseBackupOrRestoreContainer(const Service& service,
                                               const servicehandler::CronEntry& cron) override;
  void NotifyDatabaseBackupOrRestoreDone(const Service& service,
                                         const servicehandler::CronEntry& cron,
                                         const Error& error) override;
  void TriggerDatabaseRestore(const Service& service,
                              const std::vector<servicehandler::CronEntry>& cronHistory,
                              bool containerWillRestart) override;

 private:
  backup::Client& client_;
  backup::DatabaseRuns& databaseRuns_;
};

}  // namespace kestovan::instanceworker
