/*
 * Turns what the orchestrator says about the pool's persistent shared volumes into entries,
 * backups and restores. A refresh registers the scheduled volumes in the backup lists, and the
 * forced runs read them back from there as copies. Restores need no registration, because an entry
 * can also be built directly from the pool's answer. Each backup or restore first takes the
 * volume's run lock from the shared runs object, then works with the lock handed on to it. Backups
 * started here and restore tasks hold a pointer to this object, so it has to outlive them.
 */
#include "internal/backup/instance_pool_runs.hpp"

#include <algorithm>
#include <memory>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/docker/container/service_files.hpp"
#include "internal/metadata/uuid.hpp"

namespace kestovan::backup {
namespace {

bool Listed(const std::vector<std::string>& uuids, const std::string& uuid) {
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

// The pool-volume entries of the backup lists.
std::vector<VolumeBackupList> PoolEntries() {
  // VolumeEntries returns a copy of the map, so this filter and its callers work without the
  // lists' lock. Service volumes never set PersistentSharedVolumeUuid in their detail, even when
  // they mount a pool directory, so they drop out here.
  std::vector<VolumeBackupList> entries;
  for (auto& [key, entry] : VolumeEntries()) {
    if (!entry.VolumeDetail.PersistentSharedVolumeUuid.empty()) entries.push_back(entry);
  }
  return entries;
}

}  // namespace

InstancePoolRuns::InstancePoolRuns(VolumeReports& reports, VolumeRuns& runs,
                                   std::string instanceUuid)
    : reports_(reports), runs_(runs), instanceUuid_(std::move(instanceUuid)) {}

void InstancePoolRuns::UpdatePersistentSharedVolumes() {
  auto pool = reports_.ListPersistentSharedVolumes(Context::Background());
  if (!pool) {
    log::Printf("[Instance] Failed to get persistent shared volumes: {}", pool.error());
    return;
  }
  if (pool->PersistentSharedVolumes.empty()) return;
  log::Printf("[SSE] Received {} persistent shared volumes", pool->PersistentSharedVolumes.size());
  std::vector<openapi::InstancePoolPersistentVolumeBackupSchema> scheduled;
  for (const auto& volume : pool->PersistentSharedVolumes) {
    // The check comes before the uuid is used to make a directory. A bad uuid skips its own volume
    // and leaves the rest of the refresh running.
    if (auto checked = metadata::CheckUuid("persistent shared volume uuid", volume.Uuid);
        !checked) {
      log::Printf("[Instance] Skipping persistent shared volume {}: {}", volume.Name,
                  checked.error());
      continue;
    }
    docker::CreatePersistentSharedVolumeDataPath(volume.Uuid);
    // The directory is made for each valid volume, but only one with a cron period is registered
    // for backup.
    if (!volume.BackupConfiguration.CronPeriod.empty()) scheduled.push_back(volume);
  }
  AddInstanceVolumes(pool->WorkspaceUuid, pool->EnvironmentUuid, instanceUuid_,
                     pool->InstancePoolUuid, scheduled);
}

// Builds an entry without touching the lists, so it also serves volumes without a schedule. The
// instance id is both the resource id and the main container id, as in AddInstanceVolumes, and the
// new entry starts out as kUnscheduled.
std::optional<VolumeBackupList> InstancePoolRuns::EntryOf(
    const openapi::ListPersistentSharedVolumesResponse& pool,
    const openapi::InstancePoolPersistentVolumeBackupSchema& volume) {
  auto detail = InstanceVolumeDetail(volume);
  if (!detail) return std::nullopt;
  const std::string instanceId = getInstanceId();
  const AddVolumeBackupInfo info{.ResourceUuid = pool.InstancePoolUuid,
                                 .ResourceId = instanceId,
                                 .EnvironmentUuid = pool.EnvironmentUuid,
                                 .WorkspaceUuid = pool.WorkspaceUuid,
                                 .JobId = ""};
  return MakeVolumeBackupList(info, instanceId, *detail);
}

// Walks the registered entries rather than the requested uuids, so a requested uuid with no pool
// entry is passed over without a report. With no pool entries the orchestrator is not asked at
// all.
Result<> InstancePoolRuns::RunInstanceForceBackupVolumes() {
  const std::vector<VolumeBackupList> entries = PoolEntries();
  if (entries.empty()) return {};
  auto listed = reports_.ListInstanceForceBackup(Context::Background());
  if (!listed) return Fail(Wrap("failed to list force backup", listed.error()));
  for (const VolumeBackupList& entry : entries) {
    const std::string& uuid = entry.VolumeDetail.Uuid;
    // Only a scheduled entry has a backup job to run.
    if (!Listed(listed->BackupUuids, uuid) || entry.CronEntryId == kUnscheduled) continue;
    // An empty key means another run holds this volume. Only that volume is skipped, and the loop
    // goes on with the others.
    jobmanager::JobKey lock = runs_.TakeRunLock(uuid);
    if (!lock) {
      log::Printf("[Backup] Force backup already in progress for backup {}", uuid);
      continue;
    }
    // The key is moved into the run, so the lock no longer depends on this loop. The done callback
    // copies uuid, because the original belongs to the local entries vector, which is gone once
    // this method returns.
    runs_.StartForcedBackup(
        entry, std::move(lock),
        [this] { return reports_.StartInstanceForceBackup(Context::Background()); },
        [this, uuid](const Result<>& outcome) {
          openapi::DoneInstanceForceBackupRequest done;
          done.BackupUuid = uuid;
          done.Success = outcome.has_value();
          if (!outcome) done.Error = outcome.error().message();
          return reports_.DoneInstanceForceBackup(Context::Background(), done);
        });
  }
  return {};
}

Result<> InstancePoolRuns::RunInstanceForceRestoreVolumes() {
  if (PoolEntries().empty()) return {};
  // A failed listing is returned to the caller, while trouble with a single volume further down is
  // logged or reported and the loop continues.
  auto listed = reports_.ListInstanceForceRestore(Context::Background());
  if (!listed) return Fail(Wrap("failed to list instance force restore", listed.error()));
  std::optional<openapi::ListPersistentSharedVolumesResponse> pool;  // asked for when needed
  for (const auto& restore : *listed) {
    // A uuid without an entry gives a default entry, whose PersistentSharedVolumeUuid is empty. A
    // service volume's entry has that field empty too, so both cases go on to the pool lookup.
    VolumeBackupList entry = getVolumeBackupList(restore.BackupUuid);
    if (entry.VolumeDetail.PersistentSharedVolumeUuid.empty()) {
      // An unscheduled volume has no entry: make it as the restore at start does.
      if (!pool) {
        // The pool is fetched at most once with success and then reused for later restores in the
        // list. A failed fetch ends the whole pass, but restores already started carry on in their
        // own tasks.
        auto fetched = reports_.ListPersistentSharedVolumes(Context::Background());
        if (!fetched) {
          log::Printf("[Backup] Failed to list persistent shared volumes: {}", fetched.error());
          return Fail(Wrap("failed to list persistent shared volumes", fetched.error()));
        }
        pool = std::move(*fetched);
      }
      std::optional<VolumeBackupList> made;
      for (const auto& volume : pool->PersistentSharedVolumes) {
        // EntryOf can still return nothing for a matching volume, for example when its directory
        // cannot be named. The restore is then reported as not found, like one with no match.
        if (volume.Uuid == restore.BackupUuid) made = EntryOf(*pool, volume);
        if (made) break;
      }
      if (!made) {
        log::Printf("[Backup] Failed to find persistent shared volume for restore {}",
                    restore.BackupUuid);
        (void)reportForceRestore(restore.BackupUuid,
                                 Fail(Error("persistent shared volume not found")));
        continue;
      }
      entry = std::move(*made);
    }
    // The entry is a local copy, so the requested archive applies to this restore only and the
    // registered entry keeps its own configuration.
    entry.VolumeDetail.BackupConfiguration.RestoreArchiveName = restore.ArchiveName;
    startRestore(true, entry);
  }
  return {};
}

void InstancePoolRuns::RunInstanceRestoreVolumeOnStart() {
  auto pool = reports_.ListPersistentSharedVolumes(Context::Background());
  if (!pool) {
    log::Printf("[Backup] Failed to list persistent shared volumes: {}", pool.error());
    return;
  }
  for (const auto& volume : pool->PersistentSharedVolumes) {
    if (auto entry = EntryOf(*pool, volume)) startRestore(false, *entry);
  }
}

void InstancePoolRuns::startRestore(bool forced, const VolumeBackupList& entry) {
  // The shared pointer lets the task's closure own the key, so it lives on after this method
  // returns and until that closure is destroyed.
  auto lock = std::make_shared<jobmanager::JobKey>(runs_.TakeRunLock(entry.VolumeDetail.Uuid));
  if (!*lock) {
    // A forced restore is not reported: the orchestrator lists it again with a later message.
    log::Printf("[Backup] Restore already in progress for volume {}", entry.VolumeDetail.Uuid);
    return;
  }
  // The entry is captured by value, since the caller's object may be gone before the task runs.
  // The result is dropped here because failures have been logged by then.
  Spawn("instance restore " + entry.VolumeDetail.Uuid,
        [this, forced, entry, lock] { (void)runInstanceRestoreVolume(forced, entry); });
}

Result<> InstancePoolRuns::runInstanceRestoreVolume(bool forced, const VolumeBackupList& entry) {
  log::Printf("[Backup] Restore in progress for volume instance {}", entry.VolumeDetail.Name);
  // At start the services message that makes the volume's directory may not have come yet.
  docker::CreatePersistentSharedVolumeDataPath(entry.VolumeDetail.Uuid);
  const VolumeRestoreInfo info{.ResourceUuid = entry.ResourceUuid,
                               .ResourceId = entry.ResourceId,
                               .EnvironmentUuid = entry.EnvironmentUuid,
                               .WorkspaceUuid = entry.WorkspaceUuid,
                               .JobId = ""};
  // The restore container is its own main container.
  const Result<> restored =
      runs_.RestoreWithLockHeld(info, entry.RestoreContainerId, entry, forced);
  if (!restored) {
    log::Printf("[Backup] Restore failed for volume instance {}: {}", entry.VolumeDetail.Name,
                restored.error());
  }
  // A restore at start returns its own outcome. A forced one returns whether the report was sent,
  // so a failed restore with a delivered report counts as success here.
  if (!forced) return restored;
  return reportForceRestore(entry.VolumeDetail.Uuid, restored);
}

// Sends the request type of the forced backup, with the volume's uuid in BackupUuid. Error is
// filled only on failure.
Result<> InstancePoolRuns::reportForceRestore(const std::string& volumeUuid,
                                              const Result<>& outcome) {
  openapi::DoneInstanceForceBackupRequest done;
  done.BackupUuid = volumeUuid;
  done.Success = outcome.has_value();
  if (!outcome) done.Error = outcome.error().message();
  if (auto sent = reports_.DoneInstanceForceRestore(Context::Background(), done); !sent) {
    log::Printf("[Backup] Failed to update restore to DONE: {}", sent.error());
    return Fail(Wrap("failed to update restore to DONE", sent.error()));
  }
  return {};
}

}  // namespace kestovan::backup
