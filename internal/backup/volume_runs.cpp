/*
 * Turns a registered volume entry into one container run and the orchestrator calls around it, for
 * service and instance-pool volumes alike. The scheduled backup runs on the caller's thread, while
 * a forced run takes its lock there and then moves it into a spawned task that works, reports and
 * releases it. Each path in here obtains the volume's lock before it reaches BackUpWithLockHeld or
 * RestoreWithLockHeld, which take none themselves. A backup carries its outcome in one report
 * record that is sent at the end; a restore returns its outcome and leaves the reporting to its
 * caller.
 */
#include "internal/backup/volume_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/backup/object_storage.hpp"
#include "internal/backup/run_settings.hpp"
#include "internal/backup/running_containers.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/metadata/job_id.hpp"

namespace kestovan::backup {
namespace {

// The shared volume uuid alone tells the two kinds apart: empty means a service volume. The answer
// picks the start call, the secret lookup and the done call, so it has to stay the same throughout
// a run.
bool IsPoolVolume(const VolumeBackupList& entry) {
  return !entry.VolumeDetail.PersistentSharedVolumeUuid.empty();
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Used by backup and restore alike, so both containers are described with the same paths and the
// same configuration of the volume.
backupfunctions::ContainerInfoVolume ContainerVolumeOf(const VolumeBackupListVolumeDetail& volume) {
  return {.Uuid = volume.Uuid,
          .Name = volume.Name,
          .BackupConfiguration = volume.BackupConfiguration,
          .FullHostPath = volume.FullHostPath,
          .Path = volume.Path};
}

// The service name is the resource id and the volume name joined by a hyphen: "web" and "data"
// give "web-data", which the archive names then start with. A restore builds its task here too, so
// it looks under the name and directory the backup wrote to.
backupfunctions::VolumeStandardBackupInfo BackupTaskOf(const VolumeBackupListVolumeDetail& volume,
                                                       const std::string& resourceId,
                                                       const S3Info& store) {
  const openapi::BackupConfiguration& settings = volume.BackupConfiguration;
  return {.BackupSources = volume.Path,
          .BackupServiceName = resourceId + "-" + volume.Name,
          .BackupRemoteDir = settings.RemoteDir,
          .Store = ArchiveStore(settings, store)};
}

// The job id taken here is the service's own. A forced restore's done report uses the replica's
// job id instead.
VolumeRestoreInfo RestoreInfoOf(const openapi::ListServicesResponseService& service) {
  return {.ResourceUuid = service.ServiceUuid,
          .ResourceId = service.ServiceId,
          .EnvironmentUuid = service.EnvironmentUuid,
          .WorkspaceUuid = service.WorkspaceUuid,
          .JobId = service.JobId};
}

// Starts `run` on a task of its own that holds `lock` until it ends.
void SpawnHolding(const std::string& name, jobmanager::JobKey lock, std::function<void()> run) {
  // A shared_ptr keeps the closure copyable even if the lock itself can only be moved. Nothing
  // reads `held`: its capture alone keeps the volume locked, until the task's closure is destroyed
  // after `run` has returned.
  auto held = std::make_shared<jobmanager::JobKey>(std::move(lock));
  Spawn(name, [held, run = std::move(run)] { run(); });
}

}  // namespace

Result<backupfunctions::OutputBackupInfo> EngineVolumeContainers::CompressAndUpload(
    const backupfunctions::ContainerInfo& info,
    const backupfunctions::VolumeStandardBackupInfo& backup) {
  return backupfunctions::VolumeStandardCompressAndUpload(info, backup, engine_);
}

Result<> EngineVolumeContainers::DownloadAndRestore(
    const backupfunctions::ContainerInfo& info,
    const backupfunctions::VolumeStandardRestoreInfo& restore) {
  return backupfunctions::VolumeStandardDownloadAndRestore(info, restore, engine_);
}

// The uuids come in the map's key order and are not made unique, so two entries with the same
// volume uuid yield it twice.
std::vector<std::string> VolumeUuidsOf(const std::map<uint64_t, VolumeBackupList>& entries,
                                       bool poolOnly) {
  std::vector<std::string> uuids;
  for (const auto& [key, entry] : entries) {
    if (!poolOnly || IsPoolVolume(entry)) uuids.push_back(entry.VolumeDetail.Uuid);
  }
  return uuids;
}

VolumeRuns::VolumeRuns(OrchestratorClient& orchestrator, VolumeReports& reports,
                       VolumeContainers& containers, jobmanager::Manager& jobs)
    : orchestrator_(orchestrator), reports_(reports), containers_(containers), jobs_(jobs) {}

// The uuid is used without a prefix for the kind of run; with one, a backup and a restore of the
// same volume could overlap. Callers must test the returned key before they go on.
jobmanager::JobKey VolumeRuns::TakeRunLock(const std::string& volumeUuid) {
  return jobmanager::JobKey(jobs_, volumeUuid);
}

// The lock is a local of this method, so it is released only after the done report was tried. The
// backup's result is dropped because BackUpWithLockHeld has already logged each failure and a
// schedule has no one to hand it to.
void VolumeRuns::runVolumeBackupContainer(const VolumeBackupList& entry) {
  jobmanager::JobKey lock = TakeRunLock(entry.VolumeDetail.Uuid);
  if (!lock) {
    log::Printf("[Backup] Backup already in progress for volume {}", entry.VolumeDetail.Uuid);
    return;
  }
  (void)BackUpWithLockHeld(entry);
}

// The backup history uuid divides this method. Before it is known, a failure is returned and no
// done report is sent, as there is no history to close. After that, each path sends the done
// report and returns success, even if the backup failed: a container error ends as Success false
// in the report and an empty result here.
Result<> VolumeRuns::BackUpWithLockHeld(const VolumeBackupList& entry) {
  const VolumeBackupListVolumeDetail& volume = entry.VolumeDetail;
  const openapi::BackupConfiguration& settings = volume.BackupConfiguration;
  const bool pool = IsPoolVolume(entry);
  const auto headers = RunHeaders(entry.JobId);
  // One record in the service form collects the outcome for both kinds of volume. It starts as a
  // success, and the steps below only ever turn it to false.
  openapi::DoneBackupRequest report;
  report.Success = true;
  report.ServiceUuid = entry.ResourceUuid;
  report.BackupUuid = volume.Uuid;

  // Both branches open a history record at the orchestrator and keep its uuid. The pool form names
  // the pool through ResourceUuid, which holds a service's uuid in the other branch.
  if (pool) {
    openapi::StartInstanceBackupRequest start;
    start.InstancePoolUuid = entry.ResourceUuid;
    start.Uuid = volume.Uuid;
    auto started = reports_.StartInstanceBackup(Context::Background(), start, headers);
    if (!started) {
      log::Printf("[Backup] Failed to start instance backup: {}", started.error());
      return Fail(Wrap("failed to start instance backup", started.error()));
    }
    report.BackupHistoryUuid = started->BackupHistoryUuid;
  } else {
    openapi::StartBackupRequest start;
    start.From = openapi::kBackupTypeVolume;
    start.ServiceUuid = entry.ResourceUuid;
    start.BackupUuid = volume.Uuid;
    auto started = orchestrator_.StartServiceBackup(Context::Background(), start, headers);
    if (!started) {
      log::Printf("[Backup] Failed to start backup: {}", started.error());
      return Fail(Wrap("failed to start backup", started.error()));
    }
    report.BackupHistoryUuid = started->BackupHistoryUuid;
  }
  // A start call can succeed and still bring no uuid. Going on would produce a backup whose done
  // report names no history, so the run ends before any container is made.
  if (report.BackupHistoryUuid.empty()) {
    log::Print("[Backup] Failed to get backup history UUID");
    return Fail(Error("failed to get backup history UUID"));
  }

  // With no region set the lookup is skipped and the store stays default-constructed; the run
  // still goes on with it.
  S3Info store;
  if (!settings.S3Region.empty()) {
    // The last argument makes the lookup ask for the pool's kind of secret rather than a
    // service's.
    auto resolved = GetS3Info(Context::Background(), orchestrator_, entry.ResourceUuid, settings,
                              entry.EnvironmentUuid, entry.WorkspaceUuid, pool);
    if (!resolved) {
      log::Printf("[Backup] Failed to get S3 info for backup {} for service {}: {}", volume.Name,
                  entry.ResourceId, resolved.error());
      // The history is already open, so it is closed with a failure although no container ran. The
      // report gets a fixed text, and the cause goes to the log only.
      report.Success = false;
      report.Error = "failed to get S3 info";
      updateBackupDoneRequest(report, entry);
      return {};
    }
    store = std::move(*resolved);
  }
  log::Printf("[Backup] Running backup for volume {} for service {}", volume.Name,
              entry.ResourceId);

  // Identity, container name and limits come from the entry as registered. A restore differs here:
  // it builds its own container name and takes the limits from the backup configuration.
  backupfunctions::ContainerInfo info;
  info.JobId = entry.JobId;
  info.ResourceUuid = entry.ResourceUuid;
  info.ResourceId = entry.ResourceId;
  info.EnvironmentUuid = entry.EnvironmentUuid;
  info.MainContainerId = entry.MainContainerId;
  info.ContainerId = entry.ContainerId;
  info.Volume = ContainerVolumeOf(volume);
  info.CpuLimit = entry.CpuLimit;
  info.MemoryLimitMiB = entry.MemoryLimitMiB;

  // The error is kept aside instead of returned, so that a failed container still reaches the done
  // report below. A run without output leaves `archive` as constructed, and the checks after it
  // judge that.
  backupfunctions::OutputBackupInfo archive;
  std::optional<Error> runError;
  if (RunsAContainer(settings.CompressionFormat)) {
    // Has to be declared before the container call and in the same block: it covers the
    // container's whole life and is gone again before the done report is sent.
    RunningContainer running(info.MainContainerId);
    auto output =
        containers_.CompressAndUpload(info, BackupTaskOf(volume, entry.ResourceId, store));
    if (output) {
      archive = std::move(*output);
    } else {
      runError = output.error();
    }
  }
  report.BackupName = archive.ArchiveName;
  // A float holds whole byte counts exactly up to 16777216 and rounds larger ones to the nearest
  // value it can hold. The zero check below therefore looks at the integer, not at the report.
  report.BackupSizeBytes = static_cast<float>(archive.SizeBytes);
  // Three checks write the same Error field, so the last one that applies wins. Output with
  // neither name nor size is reported as "backup size bytes not found"; if the container call also
  // failed, its own message replaces that. Keep the container's error last, as it says the most.
  if (archive.ArchiveName.empty()) {
    log::Printf("[Backup] Backup failed for volume {} for service {} - archive name not found",
                volume.Name, entry.ResourceId);
    report.Success = false;
    report.Error = "archive name not found";
  }
  if (archive.SizeBytes == 0) {
    log::Printf("[Backup] Backup failed for volume {} for service {} - backup size bytes not found",
                volume.Name, entry.ResourceId);
    report.Success = false;
    report.Error = "backup size bytes not found";
  }
  if (runError) {
    log::Printf("[Backup] Backup failed for volume {} for service {} - error: {}", volume.Name,
                entry.ResourceId, *runError);
    report.Success = false;
    report.Error = runError->message();
  }
  log::Printf("[Backup] Backup done for volume {} for service {}", volume.Name, entry.ResourceId);
  updateBackupDoneRequest(report, entry);
  return {};
}

// Sends the outcome in the form that fits the volume. The pool form has no service uuid and takes
// the volume uuid from the entry. A failed send is only logged, which is why BackUpWithLockHeld
// returns success whether or not the report arrived.
void VolumeRuns::updateBackupDoneRequest(const openapi::DoneBackupRequest& report,
                                         const VolumeBackupList& entry) {
  const auto headers = RunHeaders(entry.JobId);
  if (IsPoolVolume(entry)) {
    openapi::DoneInstanceBackupRequest done;
    done.Uuid = entry.VolumeDetail.Uuid;
    done.BackupHistoryUuid = report.BackupHistoryUuid;
    done.Success = report.Success;
    done.Error = report.Error;
    done.BackupName = report.BackupName;
    done.BackupSizeBytes = report.BackupSizeBytes;
    if (auto sent = reports_.DoneInstanceBackup(Context::Background(), done, headers); !sent) {
      log::Printf("[Backup] Failed to done instance backup: {}", sent.error());
    }
    return;
  }
  if (auto sent = orchestrator_.DoneServiceBackup(Context::Background(), report, headers); !sent) {
    log::Printf("[Backup] Failed to done backup: {}", sent.error());
  }
}

// The entry is captured by value because the task can outlive the caller's map, and `this` must
// outlive the task. The lock has to be held already when it is passed in; it is not tested here.
void VolumeRuns::StartForcedBackup(const VolumeBackupList& entry, jobmanager::JobKey lock,
                                   std::function<Result<>()> start,
                                   std::function<Result<>(const Result<>& outcome)> done) {
  SpawnHolding("force backup " + entry.VolumeDetail.Uuid, std::move(lock),
               [this, entry, start = std::move(start), done = std::move(done)] {
                 // A refused start ends the task: the backup does not run and `done` is not
                 // called, since nothing was opened that it could close.
                 if (auto started = start(); !started) {
                   log::Printf("[Backup] Failed to start force backup: {}", started.error());
                   return;
                 }
                 log::Printf("[Backup] Force backup started for container {}", entry.ContainerId);
                 const Result<> outcome = BackUpWithLockHeld(entry);
                 if (auto sent = done(outcome); !sent) {
                   log::Printf("[Backup] Failed to done force backup: {}", sent.error());
                   return;
                 }
                 log::Printf("[Backup] Force backup done for container {}", entry.ContainerId);
               });
}

// Asks about all registered volumes, then starts a task for each listed one and returns without
// waiting. A volume that is busy or unscheduled is passed over and does not stop the others.
Result<> VolumeRuns::RunForceBackupVolumes() {
  // Plain `auto` makes this a copy of its own, so the loop walks a stable map while tasks run and
  // the lists change.
  const auto entries = VolumeEntries();
  openapi::ListForceBackupRequest request;
  request.BackupUuids = VolumeUuidsOf(entries, false);
  // With no volumes registered there is nothing to ask, and no request is sent.
  if (request.BackupUuids.empty()) return {};
  auto listed = reports_.ListForceBackup(Context::Background(), request);
  if (!listed) return Fail(Wrap("failed to list force backup", listed.error()));
  for (const auto& [key, entry] : entries) {
    const std::string& uuid = entry.VolumeDetail.Uuid;
    // Only a scheduled entry has a backup job to run.
    if (!Contains(listed->BackupUuids, uuid) || entry.CronEntryId == kUnscheduled) continue;
    jobmanager::JobKey lock = TakeRunLock(uuid);
    if (!lock) {
      log::Printf("[Backup] Force backup already in progress for backup {}", uuid);
      continue;
    }
    // `uuid` refers into the local map, but the lambdas capture it by value and so hold their own
    // string. That matters, as they run after this method has returned.
    const std::string jobId = entry.JobId;
    StartForcedBackup(
        entry, std::move(lock),
        [this, uuid, jobId] {
          openapi::StartForceBackupRequest start;
          start.BackupUuid = uuid;
          return orchestrator_.StartForceBackup(Context::Background(), start, RunHeaders(jobId));
        },
        [this, uuid, jobId](const Result<>& outcome) {
          openapi::DoneForceBackupRequest done;
          done.BackupUuid = uuid;
          // True means that the inner backup reached its own done report, not that an archive
          // exists. A run that ended with "archive name not found" is a success here and a failure
          // in that other report.
          done.Success = outcome.has_value();
          if (!outcome) done.Error = outcome.error().message();
          return orchestrator_.DoneForceBackup(Context::Background(), done, RunHeaders(jobId));
        });
  }
  return {};
}

// Matches each listed restore with its volume in the services message by volume uuid. One that
// matches nothing is logged and skipped, and so does not hold up the rest.
Result<> VolumeRuns::RunForceRestoreVolumes(
    const std::vector<openapi::ListServicesResponseService>& services) {
  openapi::ListForceBackupRequest request;
  request.BackupUuids = VolumeUuidsOf(VolumeEntries(), false);
  if (request.BackupUuids.empty()) return {};
  auto listed = reports_.ListForceRestore(Context::Background(), request);
  if (!listed) return Fail(Wrap("failed to list force restore", listed.error()));
  for (const openapi::ServiceRestoreForce& restore : *listed) {
    // Both pointers are set together, so a non-null `found` implies a valid `owner`. They point
    // into `services` and are used only within this pass of the loop. The inner break leaves just
    // the volumes of one service, hence the second test after it.
    const openapi::ListServicesResponseService* owner = nullptr;
    const openapi::ServiceVolumeSchema* found = nullptr;
    for (const auto& service : services) {
      for (const auto& volume : service.Volumes) {
        if (volume.ServiceVolumeUuid == restore.Uuid) {
          owner = &service;
          found = &volume;
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      log::Printf("[Backup] Failed to find volume for backup {}: {}", restore.Uuid,
                  "volume not found in any service");
      continue;
    }
    // A copy, because `services` is const and the archive name belongs to this one restore.
    openapi::ServiceVolumeSchema volume = *found;
    volume.BackupConfiguration.RestoreArchiveName = restore.ArchiveName;
    startForceRestore(*owner, volume);
  }
  return {};
}

// Only the uuid, the name and the archive name are used from `volume`. Paths, store settings and
// the target container come from the entry registered on this instance.
void VolumeRuns::startForceRestore(const openapi::ListServicesResponseService& service,
                                   const openapi::ServiceVolumeSchema& volume) {
  log::Printf("[Backup] Force restore in progress for volume {} for service {}", volume.Name,
              service.ServiceId);
  VolumeBackupList entry = getVolumeBackupList(volume.ServiceVolumeUuid);
  // The volume is restored where its replica on this instance mounts it, and reported under
  // that replica's job.
  if (entry.MainContainerId.empty()) {
    log::Printf(
        "[Backup] No replica of service {} on this instance for volume {}: force "
        "restore skipped",
        service.ServiceId, volume.Name);
    return;
  }
  // Written to the local copy of the entry. The registered one keeps its own archive name, so
  // later runs of the volume are not tied to this archive.
  entry.VolumeDetail.BackupConfiguration.RestoreArchiveName =
      volume.BackupConfiguration.RestoreArchiveName;
  jobmanager::JobKey lock = TakeRunLock(entry.VolumeDetail.Uuid);
  if (!lock) {
    // Not reported: the orchestrator lists it again with a later message.
    log::Printf("[Backup] Restore already in progress for volume {}", entry.VolumeDetail.Uuid);
    return;
  }
  // The service and the entry are captured by value, as the task runs on after the caller's
  // message is gone. The lock moves along and is held until the done report has been tried.
  SpawnHolding("force restore " + entry.VolumeDetail.Uuid, std::move(lock),
               [this, service, entry, info = RestoreInfoOf(service)] {
                 const Result<> restored =
                     RestoreWithLockHeld(info, entry.MainContainerId, entry, true);
                 // The job id is read from the replica's metadata after the restore, not taken
                 // from `info`. If it can't be read, the restore stays done but unreported,
                 // because the report's headers need it.
                 auto jobId = metadata::GetContainerJobId(entry.MainContainerId);
                 if (!jobId) {
                   log::Printf("[Backup] Failed to get jobId for container {}: {}",
                               entry.MainContainerId, jobId.error());
                   return;
                 }
                 openapi::DoneForceRestoreRequest done;
                 done.BackupUuid = entry.VolumeDetail.Uuid;
                 done.ServiceUuid = service.ServiceUuid;
                 done.Success = restored.has_value();
                 if (!restored) done.Error = restored.error().message();
                 if (auto sent = orchestrator_.DoneForceRestore(Context::Background(), done,
                                                                RunHeaders(*jobId));
                     !sent) {
                   log::Printf("[Backup] Failed to update restore to DONE: {}", sent.error());
                   return;
                 }
                 log::Printf("[Backup] Force restore done for volume {} for service {}",
                             entry.VolumeDetail.Name, service.ServiceId);
               });
}

// The entry supplies the volume's settings, while the target is `replica`, which need not be the
// container the entry was registered for. Only an error stops the loop: kBusy is a value, not an
// error, so the start goes on.
Result<> VolumeRuns::RunRestoreVolumePretasks(const openapi::ListServicesResponseService& service,
                                              const openapi::ListServiceResponseReplica& replica) {
  const VolumeRestoreInfo info = RestoreInfoOf(service);
  for (const openapi::ServiceVolumeSchema& volume : service.Volumes) {
    const VolumeBackupList entry = getVolumeBackupList(volume.ServiceVolumeUuid);
    if (auto restored = runVolumeRestore(info, replica.ContainerId, entry, false); !restored) {
      return Fail(restored.error());
    }
  }
  return {};
}

Result<RestoreRun> VolumeRuns::runVolumeRestore(const VolumeRestoreInfo& info,
                                                const std::string& mainContainerId,
                                                const VolumeBackupList& entry, bool forced) {
  // A volume without an entry, or with a format that runs nothing, has nothing to restore.
  if (!RunsAContainer(entry.VolumeDetail.BackupConfiguration.CompressionFormat)) {
    return RestoreRun::kRan;
  }
  // Taken after the format check, so a volume with nothing to restore yields kRan even while
  // another run holds its lock.
  jobmanager::JobKey lock = TakeRunLock(entry.VolumeDetail.Uuid);
  if (!lock) {
    log::Printf("[Backup] Restore already in progress for volume {}", entry.VolumeDetail.Uuid);
    return RestoreRun::kBusy;
  }
  if (auto restored = RestoreWithLockHeld(info, mainContainerId, entry, forced); !restored) {
    return Fail(restored.error());
  }
  return RestoreRun::kRan;
}

// Builds the container description, resolves the store and runs the download. The main container
// is a parameter because a restore before a start targets a replica other than the entry's own.
Result<> VolumeRuns::RestoreWithLockHeld(const VolumeRestoreInfo& info,
                                         const std::string& mainContainerId,
                                         const VolumeBackupList& entry, bool forced) {
  const VolumeBackupListVolumeDetail& volume = entry.VolumeDetail;
  const openapi::BackupConfiguration& settings = volume.BackupConfiguration;
  backupfunctions::ContainerInfo container;
  container.JobId = info.JobId;
  container.ResourceUuid = info.ResourceUuid;
  container.ResourceId = info.ResourceId;
  container.EnvironmentUuid = info.EnvironmentUuid;
  container.PersistentSharedVolumeUuid = volume.PersistentSharedVolumeUuid;
  container.MainContainerId = mainContainerId;
  // Built from environment, resource and volume only, so each restore of a volume gets the same
  // container name. That is one reason why the caller must hold the volume's lock.
  container.ContainerId = RestoreContainerName(info.EnvironmentUuid, info.ResourceId, volume.Uuid);
  container.Volume = ContainerVolumeOf(volume);
  container.CpuLimit = settings.BackupCpuLimit;
  container.MemoryLimitMiB = settings.BackupMemoryLimitMiB;

  S3Info store;
  if (!settings.S3Region.empty()) {
    auto resolved = GetS3Info(Context::Background(), orchestrator_, info.ResourceUuid, settings,
                              info.EnvironmentUuid, info.WorkspaceUuid,
                              !volume.PersistentSharedVolumeUuid.empty());
    if (!resolved) {
      log::Printf("[Backup] Failed to get S3 info for restore {} for service {}: {}", volume.Name,
                  info.ResourceId, resolved.error());
      return Fail(resolved.error());
    }
    store = std::move(*resolved);
  }
  backupfunctions::VolumeStandardRestoreInfo restore;
  restore.Backup = BackupTaskOf(volume, info.ResourceId, store);
  // The store description is shared with backups; a restore always passes zero retention days,
  // whatever the configuration says.
  restore.Backup.Store.ArchiveRetentionDays = 0;
  restore.ForceRestore = forced;
  restore.RestoreArchive = settings.RestoreArchiveName;
  // Repeats the check of runVolumeRestore for callers that come here directly with their own lock,
  // such as a forced restore. Such a run counts as a success and is reported as one.
  if (!RunsAContainer(settings.CompressionFormat)) return {};
  // Lives until the return expression below has been evaluated, so the id stays registered for the
  // whole container run.
  RunningContainer running(mainContainerId);
  return containers_.DownloadAndRestore(container, restore);
}

}  // namespace kestovan::backup
