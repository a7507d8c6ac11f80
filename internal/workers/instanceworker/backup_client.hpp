// internal/workers/instanceworker/backup_client.hpp
//
// The role's backup client over the backup module: the services message registers volumes
// and micro virtual machines in the process-wide backup lists, the client reconciles its cron
// schedules and the remotes of new machines, and the backup and restore container names are
// kept from clean-up. Database cron entries run their backups and restores, and a replica's
// re-creation asks for its database restores (database_runs.hpp). Volumes are backed up and
// restored by the volume runs (volume_runs.hpp): the forced backups and restores the
// orchestrator lists, the restore before a replica starts; the instance pool's persistent
// shared volumes by the pool runs (instance_pool_runs.hpp): their refresh, their forced runs
// (only at the instance level, not with --mutu) and the restore at start; micro virtual
// machines by the micro virtual machine runs (microvm/microvm_runs.hpp): their scheduled and
// forced backups, their forced restores and the restore after a machine is created.
// Thread-safe (the backup module is).
#pragma once

#include <string>
#include <vector>

#include "internal/backup/client.hpp"
#include "internal/backup/database_runs.hpp"
#include "internal/backup/instance_pool_runs.hpp"
#include "internal/backup/microvm/microvm_runs.hpp"
#include "internal/backup/volume_runs.hpp"
#include "internal/workers/instanceworker/clients.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::instanceworker {

class ScheduledBackups final : public BackupClient, public servicehandler::BackupClient {
 public:
  // All must outlive this object.
  ScheduledBackups(backup::Client& client, backup::DatabaseRuns& databaseRuns,
                   backup::VolumeRuns& volumeRuns, backup::InstancePoolRuns& poolRuns,
                   backup::MicrovmRuns& microvmRuns)
      : client_(client),
        databaseRuns_(databaseRuns),
        volumeRuns_(volumeRuns),
        poolRuns_(poolRuns),
        microvmRuns_(microvmRuns) {}

  void ResetLists() override;
  void RunInstanceRestoreVolumeOnStart() override;
  void UpdatePersistentSharedVolumes() override;
  void RunForceBackupsAndRestores(const std::vector<Service>& services,
                                  bool instanceLevel) override;
  Result<> RunRestoreVolumePretasks(const Service& service, const Replica& replica) override;
  Result<> RunMicrovmRestore(const servicehandler::MicrovmRestoreInfo& info,
                             const std::string& containerId, bool isForced) override;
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
  backup::VolumeRuns& volumeRuns_;
  backup::InstancePoolRuns& poolRuns_;
  backup::MicrovmRuns& microvmRuns_;
};

}  // namespace kestovan::instanceworker
