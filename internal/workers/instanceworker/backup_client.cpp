/*
 * Forwards the calls of the instance role and its service handler to the part of the backup module
 * that does the work: free functions for the process-wide lists, the client for cron schedules,
 * and the run objects for volumes, the instance pool, micro virtual machines and databases. It
 * holds nothing but references to them. For a services message the worker clears the desired
 * hashes, registers volumes and machines, reconciles the schedules and asks for the forced runs
 * last, and this order is the caller's to keep.
 */
#include "internal/workers/instanceworker/backup_client.hpp"

#include "internal/backup/lists.hpp"

namespace kestovan::instanceworker {

void ScheduledBackups::ResetLists() { backup::ResetLists(); }

void ScheduledBackups::RunInstanceRestoreVolumeOnStart() {
  poolRuns_.RunInstanceRestoreVolumeOnStart();
}

void ScheduledBackups::UpdatePersistentSharedVolumes() {
  poolRuns_.UpdatePersistentSharedVolumes();
}

// A list call's error ends its step only: the orchestrator lists the same runs again.
void ScheduledBackups::RunForceBackupsAndRestores(const std::vector<Service>& services,
                                                  bool instanceLevel) {
  (void)volumeRuns_.RunForceBackupVolumes();
  (void)volumeRuns_.RunForceRestoreVolumes(services);
  (void)microvmRuns_.RunForceBackupMicroVMs();
  (void)microvmRuns_.RunForceRestoreMicroVMs(services);
  // The worker passes false when IsMutu is set, so only the two pool steps below are left out; the
  // volume and machine steps above have run by then.
  if (!instanceLevel) return;
  (void)poolRuns_.RunInstanceForceBackupVolumes();
  (void)poolRuns_.RunInstanceForceRestoreVolumes();
}

Result<> ScheduledBackups::RunMicrovmRestore(const servicehandler::MicrovmRestoreInfo& info,
                                             const std::string& containerId, bool isForced) {
  // The service handler declares a restore record of its own, so the fields are copied by name
  // into the backup module's record. A field added to both records still has to be added here:
  // left out, it would keep its default value without a compile error.
  return microvmRuns_.RunMicrovmRestore(
      backup::MicrovmRestoreInfo{.ResourceUuid = info.ResourceUuid,
                                 .ResourceId = info.ResourceId,
                                 .EnvironmentUuid = info.EnvironmentUuid,
                                 .WorkspaceUuid = info.WorkspaceUuid,
                                 .RestoreArchive = info.RestoreArchive,
                                 .BackupConfiguration = info.BackupConfiguration},
      containerId, isForced);
}

Result<> ScheduledBackups::RunRestoreVolumePretasks(const Service& service,
                                                    const Replica& replica) {
  return volumeRuns_.RunRestoreVolumePretasks(service, replica);
}

void ScheduledBackups::ClearDesiredBackupHashes() { backup::ClearDesiredBackupHashes(); }

// Volumes go straight into the process-wide list, while AddMicroVM below goes through client_,
// which also deals with the remotes of new machines.
void ScheduledBackups::AddServiceVolumes(const Service& service, const std::string& containerId,
                                         const std::vector<openapi::ServiceVolumeSchema>& volumes) {
  backup::AddServiceVolumes(service, containerId, volumes);
}

void ScheduledBackups::AddMicroVM(const Service& service, const std::string& containerId,
                                  const openapi::BackupConfiguration& configuration) {
  client_.AddMicroVM(service, containerId, configuration);
}

void ScheduledBackups::CleanupAndUpdateCronVolumeBackups() {
  client_.CleanupAndUpdateCronVolumeBackups();
}

void ScheduledBackups::CleanupAndUpdateCronMicroVMBackups() {
  client_.CleanupAndUpdateCronMicroVMBackups();
}

// Nothing is cached here: the names are asked for at the moment of the call, which is what lets
// the worker call this late, from inside the container clean-up.
std::vector<std::string> ScheduledBackups::GetBackupContainerIds() {
  return backup::GetBackupContainerIds();
}

Result<> ScheduledBackups::RunDatabaseBackupOrRestoreContainer(
    const Service& service, const servicehandler::CronEntry& cron) {
  return databaseRuns_.RunDatabaseBackupOrRestoreContainer(service, cron);
}

void ScheduledBackups::NotifyDatabaseBackupOrRestoreDone(const Service& service,
                                                         const servicehandler::CronEntry& cron,
                                                         const Error& error) {
  databaseRuns_.NotifyDatabaseBackupOrRestoreDone(service, cron, error);
}

void ScheduledBackups::TriggerDatabaseRestore(
    const Service& service, const std::vector<servicehandler::CronEntry>& cronHistory,
    bool containerWillRestart) {
  databaseRuns_.TriggerDatabaseRestore(service, cronHistory, containerWillRestart);
}

}  // namespace kestovan::instanceworker
