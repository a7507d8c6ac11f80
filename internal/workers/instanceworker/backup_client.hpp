// internal/workers/instanceworker/backup_client.hpp
//
// The role's backup client over the backup module: the services message registers volumes
// and micro virtual machines in the process-wide backup lists, the client reconciles its cron
// schedules and the remotes of new machines, and the backup and restore container names are
// kept from clean-up. What a schedule's firing runs, the forced backups and restores, the
// restores at start and before a replica starts, the database restores and the persistent
// shared volume refresh are not in this build: those steps do nothing here.
// Thread-safe (the backup module is).
#pragma once

#include <string>
#include <vector>

#include "internal/backup/client.hpp"
#include "internal/workers/instanceworker/not_built.hpp"

namespace kestovan::instanceworker {

class ScheduledBackups final : public NotBuiltBackupRuns {
 public:
  explicit ScheduledBackups(backup::Client& client) : client_(client) {}

  void ResetLists() override;
  void ClearDesiredBackupHashes() override;
  void AddServiceVolumes(const Service& service, const std::string& containerId,
                         const std::vector<openapi::ServiceVolumeSchema>& volumes) override;
  void AddMicroVM(const Service& service, const std::string& containerId,
                  const openapi::BackupConfiguration& configuration) override;
  void CleanupAndUpdateCronVolumeBackups() override;
  void CleanupAndUpdateCronMicroVMBackups() override;
  std::vector<std::string> GetBackupContainerIds() override;

 private:
  backup::Client& client_;
};

}  // namespace kestovan::instanceworker
