/*
 * Takes a backup or restore of one machine from its locks through the orchestrator reports to the
 * snapshot step that does the work. Scheduled backups and direct restores run on the caller's
 * task, while the two forced entry points copy the list entries, ask the orchestrator which are
 * wanted and spawn a task for each one they can reserve. Both kinds of backup meet in
 * runMicrovmBackup and both kinds of restore in restoreSteps. The order matters throughout: job
 * key first, then the machine's run lock, then the start report, so a busy machine causes no start
 * report for the run it turns away. Locks are scoped objects, so every early return releases them.
 */
#include "internal/backup/microvm/microvm_runs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/backup/client.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/metadata/resource_lock.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/servicecron/schedule.hpp"

namespace kestovan::backup {
namespace {

using Headers = MicrovmOrchestratorClient::Headers;

Headers RunHeaders(const std::string& jobId) {
  // The token is asked for at each report and not kept for the run, so the done report of a long
  // backup does not reuse the one its start report carried.
  return {{"x-job-id", jobId}, {"x-jwt-token", orchestrator::GetJWT()}};
}

// The run lock of a machine, held by every backup and restore run of it: the job key keeps the
// runs of this process apart, the lock file (handed to the host scripts) also the scripts that
// a killed or stopped worker left running. Both go by metadata::MicrovmRunLockName.
struct RunLock {
  // Declared before the lock file so that it is destroyed after it: by the time another run of
  // this process can take the job key, the file has already been let go.
  jobmanager::JobKey key;
  metadata::ResourceLock file;
};

// The machine's run lock, or nullopt when a run holds it. A lock file that cannot be taken
// counts as held: the machine is left alone rather than worked on beside a script.
std::optional<RunLock> TakeRunLock(jobmanager::Manager& jobs, const std::string& serviceUuid) {
  const std::string name = metadata::MicrovmRunLockName(serviceUuid);
  jobmanager::JobKey key(jobs, name);
  if (!key) return std::nullopt;
  // Three outcomes: an error when the lock could not be tried, an empty optional when someone else
  // holds it, and a lock. Only the first is logged here; the callers log the busy case. On both
  // failures the job key taken above is released on return.
  auto file = metadata::ResourceLock::TryLock(name);
  if (!file) {
    log::Printf("[Backup] Failed to lock microvm {}: {}", serviceUuid, file.error());
    return std::nullopt;
  }
  if (!file->has_value()) return std::nullopt;
  // The first star opens the result, the second the optional inside it; both were checked above.
  return RunLock{std::move(key), std::move(**file)};
}

bool Listed(const std::vector<std::string>& uuids, const std::string& uuid) {
  return std::ranges::find(uuids, uuid) != uuids.end();
}

// One uuid per entry, not per machine: a machine with two schedules has two entries, so its uuid
// appears twice in the request.
std::vector<std::string> EntryUuids(const std::map<uint64_t, MicrovmBackupList>& entries) {
  std::vector<std::string> uuids;
  for (const auto& [key, entry] : entries) uuids.push_back(entry.ResourceUuid);
  return uuids;
}

}  // namespace

bool IsFullBackupNow(const std::string& timezone, const std::string& fullBackupCronPeriod,
                     servicecron::TimePoint now) {
  // The lambda joins the two steps that can fail, loading the zone and parsing the period, into
  // one result, so that both failures end in the same partial-backup fallback.
  auto schedule = [&]() -> Result<servicecron::Schedule> {
    auto zone = servicecron::LoadLocation(timezone);
    if (!zone) return Fail(zone.error());
    return servicecron::ParseStandard(fmt::format("TZ={} {}", timezone, fullBackupCronPeriod),
                                      *zone);
  }();
  if (!schedule) {
    log::Printf(
        "[Backup] Failed to fetch full backup schedule - consider current job is a partial "
        "backup: {}",
        schedule.error());
    return false;
  }
  // Next gives the first activation after the time passed, so stepping back one second lets an
  // activation at the start of this very run be found. With a full schedule at 03:00:00, a run at
  // 03:00:00.4 searches from 02:59:59.4, finds 03:00:00 and is full; a run at 03:00:01.2 searches
  // from 03:00:00.2, finds only a later activation and is partial.
  auto next = schedule->Next(now - std::chrono::seconds(1));
  // A schedule without a further activation gives no time and counts as partial.
  return next && *next <= now;
}

MicrovmRuns::MicrovmRuns(OrchestratorClient& secrets, MicrovmOrchestratorClient& orchestrator,
                         jobmanager::Manager& jobs, Options options)
    : secrets_(secrets),
      orchestrator_(orchestrator),
      jobs_(jobs),
      clock_(options.clock ? *options.clock : servicecron::DefaultClock()),
      connect_(std::move(options.connect)) {}

Result<void> MicrovmRuns::runMicrovmBackup(const MicrovmBackupList& entry) {
  const std::string& uuid = entry.ResourceUuid;
  // Read once, before any lock or report: the job key and the choice between full and partial must
  // rest on the same instant, and time spent on the start report must not push the run out of the
  // one-second window.
  const auto now = clock_.Now();
  const auto unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds, so two schedules of one machine that fire in the same second ask for the same
  // key and the second is turned away here. Firings in different seconds get different keys and
  // are kept apart by the run lock.
  jobmanager::JobKey key(jobs_, fmt::format("{}-{}", uuid, unixSeconds));
  std::optional<RunLock> runLock;
  if (key) runLock = TakeRunLock(jobs_, uuid);
  if (!runLock) {
    log::Printf("[Backup] Backup already in progress for microvm {}", uuid);
    return Failf("backup already in progress for microvm {}", uuid);
  }

  const bool full = IsFullBackupNow(entry.Timezone, entry.FullBackupCronPeriod, now);
  openapi::DoneBackupRequest done;
  done.Success = true;
  done.ServiceUuid = uuid;
  done.BackupUuid = uuid;
  openapi::StartBackupRequest start;
  start.From = std::string(openapi::kBackupTypeMicrovm);
  start.ServiceUuid = uuid;
  start.BackupUuid = uuid;
  auto started =
      orchestrator_.StartMicrovmBackup(Context::Background(), start, RunHeaders(entry.JobId));
  if (!started) {
    log::Printf("[Backup] Failed to start backup: {}", started.error());
    return Fail(Wrap("failed to start backup", started.error()));
  }
  // Links the done report to the history record that the start report opened.
  done.BackupHistoryUuid = started->BackupHistoryUuid;
  if (done.BackupHistoryUuid.empty()) {
    log::Print("[Backup] Failed to get backup history UUID");
    return Failf("failed to get backup history UUID");
  }

  log::Printf("[Backup] Running {} backup for microvm {}", full ? "full" : "partial",
              entry.ResourceId);
  auto output = backupfunctions::MicrovmStandardSnapshotCreateAndSend(
      connect_, uuid, entry.MainContainerId, entry.BackupRetentionDays, full, runLock->file, {});
  // On failure this becomes an empty result, so the name and size checks below fire as well.
  const backupfunctions::OutputBackupInfo sent =
      output.value_or(backupfunctions::OutputBackupInfo{});
  done.BackupName = sent.ArchiveName;
  done.BackupSizeBytes = static_cast<float>(sent.SizeBytes);
  auto fail = [&](const std::string& error) {
    log::Printf("[Backup] Backup failed for microvm {} - {}", entry.ResourceId, error);
    done.Success = false;
  };
  if (done.BackupName.empty()) {
    fail("archive name not found");
    done.Error = "archive name not found";
  }
  if (sent.SizeBytes == 0) {
    fail("backup size bytes not found");
    done.Error = "backup size bytes not found";
  }
  // Must stay the last check, because each one overwrites done.Error. A failed snapshot step first
  // sets the archive name text, then the size text, and ends with its own message, which is the
  // one reported.
  if (!output) {
    fail("error: " + output.error().message());
    done.Error = output.error().message();
  }
  log::Printf("[Backup] Backup done for microvm {}", entry.ResourceId);
  updateMicrovmBackupDoneRequest(done, entry);
  return {};
}

// A report that cannot be sent is only logged: it is not tried again here, and the caller still
// sees the run as having reached its end.
void MicrovmRuns::updateMicrovmBackupDoneRequest(const openapi::DoneBackupRequest& done,
                                                 const MicrovmBackupList& entry) {
  if (auto sent =
          orchestrator_.DoneMicrovmBackup(Context::Background(), done, RunHeaders(entry.JobId));
      !sent) {
    log::Printf("[Backup] Failed to done backup: {}", sent.error());
  }
}

Result<void> MicrovmRuns::RunForceBackupMicroVMs() {
  // A copy, so the lists' lock is not held during the orchestrator call or while tasks are
  // spawned.
  const auto entries = MicrovmEntries();
  if (entries.empty()) return {};
  openapi::ListForceBackupRequest request;
  request.BackupUuids = EntryUuids(entries);
  auto listed = orchestrator_.ListMicrovmForceBackup(Context::Background(), request);
  if (!listed) return Fail(Wrap("failed to list force backup", listed.error()));
  for (const auto& [hash, entry] : entries) {
    // Entries that no scheduler holds yet are skipped even though their uuids were in the request.
    if (!Listed(listed->BackupUuids, entry.ResourceUuid) || entry.CronEntryId == kUnscheduled) {
      continue;
    }
    // Taken here, before the task starts, so that a stopping worker waits for the run.
    auto key = std::make_shared<jobmanager::JobKey>(jobs_, entry.ResourceUuid);
    // Also met when a listed machine has a second scheduled entry: the first entry's task holds
    // the key while it runs, so one request does not start two backups side by side.
    if (!*key) {
      log::Printf("[Backup] Force backup already in progress for backup {}", entry.ResourceUuid);
      continue;
    }
    // The task owns its share of the key, which stays taken until the task is gone, and a copy of
    // the entry, since the map ends with this call. It uses this object through a plain pointer,
    // so the object must outlive it.
    Spawn("microvm force backup", [this, key, entry] { executeMicrovmForceBackupFunction(entry); });
  }
  return {};
}

void MicrovmRuns::executeMicrovmForceBackupFunction(const MicrovmBackupList& entry) {
  openapi::StartForceBackupRequest start;
  start.BackupUuid = entry.ResourceUuid;
  // When this report fails, nothing is backed up and no done report follows.
  if (auto started = orchestrator_.StartMicrovmForceBackup(Context::Background(), start,
                                                           RunHeaders(entry.JobId));
      !started) {
    log::Printf("[Backup] Failed to start force backup: {}", started.error());
    return;
  }
  log::Printf("[Backup] Force backup started for container {}", entry.MainContainerId);
  // Does not collide with the key this task already holds: that one is the bare service uuid,
  // while the backup takes the uuid with the seconds appended. Its own start and done reports are
  // sent between the two forced ones.
  auto outcome = runMicrovmBackup(entry);
  openapi::DoneForceBackupRequest done;
  done.BackupUuid = entry.ResourceUuid;
  done.Success = outcome.has_value();
  if (!outcome) done.Error = outcome.error().message();
  if (auto sent = orchestrator_.DoneMicrovmForceBackup(Context::Background(), done,
                                                       RunHeaders(entry.JobId));
      !sent) {
    log::Printf("[Backup] Failed to done force backup: {}", sent.error());
  } else {
    log::Printf("[Backup] Force backup done for container {}", entry.MainContainerId);
  }
}

Result<void> MicrovmRuns::RunForceRestoreMicroVMs(
    const std::vector<openapi::ListServicesResponseService>& services) {
  const auto entries = MicrovmEntries();
  if (entries.empty()) return {};
  openapi::ListForceBackupRequest request;
  request.BackupUuids = EntryUuids(entries);
  auto listed = orchestrator_.ListMicrovmForceRestore(Context::Background(), request);
  if (!listed) return Failf("[Backup] failed to list force restore: {}", listed.error().message());
  for (const openapi::MicrovmRestoreForce& restore : *listed) {
    // The service supplies the backup configuration for the restore, so one missing from the
    // services passed in is logged and skipped.
    auto service = std::ranges::find(services, restore.ServiceUuid,
                                     &openapi::ListServicesResponseService::ServiceUuid);
    if (service == services.end()) {
      log::Printf("[Backup] Failed to find volume for backup {}: {}", restore.ServiceUuid,
                  "microvm not found");
      continue;
    }
    auto key = std::make_shared<jobmanager::JobKey>(jobs_, restore.ServiceUuid);
    if (!*key) {
      log::Printf("[Backup] Restore already in progress for resource {}", restore.ServiceUuid);
      continue;
    }
    // The machine of this host: the service's entry names it (its first replica may run on
    // another host).
    auto entry = std::ranges::find_if(entries, [&](const auto& listedEntry) {
      return listedEntry.second.ResourceUuid == restore.ServiceUuid;
    });
    // Leaving here drops the only share of the key, so the service is free again for a later
    // restore.
    if (entry == entries.end()) continue;
    // Everything the task needs is captured by value, because the services, the listed restores
    // and the entries may be gone before it runs. The result can be dropped since the run logs or
    // reports its own failures.
    Spawn("microvm force restore",
          [this, key, service = *service, restore, containerId = entry->second.MainContainerId] {
            (void)runForceRestoreMicrovm(service, restore, containerId);
          });
  }
  return {};
}

Result<void> MicrovmRuns::runForceRestoreMicrovm(
    const openapi::ListServicesResponseService& service,
    const openapi::MicrovmRestoreForce& restore, const std::string& containerId) {
  log::Printf("[Backup] Force restore in progress for microvm {}", service.ServiceId);
  // Looked up before the lock and the start report because both reports carry it in their headers;
  // without it the restore ends unreported.
  auto jobId = metadata::GetContainerJobId(containerId);
  if (!jobId) {
    log::Printf("[Backup] Failed to get jobId for container {}: {}", containerId, jobId.error());
    return Failf("failed to get jobId for container {}: {}", containerId, jobId.error());
  }
  // A machine that a backup is sending now: no report, the restore is listed again later.
  std::optional<RunLock> runLock = TakeRunLock(jobs_, restore.ServiceUuid);
  if (!runLock) {
    log::Printf("[Backup] Restore already in progress for resource {}", restore.ServiceUuid);
    return {};
  }
  openapi::StartForceBackupRequest start;
  start.BackupUuid = restore.ServiceUuid;
  if (auto started =
          orchestrator_.StartMicrovmForceRestore(Context::Background(), start, RunHeaders(*jobId));
      !started) {
    log::Printf("[Backup] Failed to start force restore: {}", started.error());
    return Fail(started.error());
  }
  // The ids and the archive come from the orchestrator's restore request, the backup configuration
  // from the current service.
  const MicrovmRestoreInfo info{
      .ResourceUuid = restore.ServiceUuid,
      .ResourceId = restore.ServiceId,
      .EnvironmentUuid = restore.EnvironmentUuid,
      .WorkspaceUuid = restore.WorkspaceUuid,
      .RestoreArchive = restore.ArchiveName,
      .BackupConfiguration = service.ServiceConfiguration.Microvm.BackupConfiguration,
  };
  // Calls the steps directly and not RunMicrovmRestore, which would try to take the service uuid
  // key that the spawning call already holds for this task and would always end in "WIP".
  auto restored = restoreSteps(info, containerId, true, runLock->file);
  openapi::DoneForceRestoreRequest done;
  done.ServiceUuid = service.ServiceUuid;
  // A failed restore travels in this report and not in the return value: once the report is sent,
  // the function returns success either way.
  done.Success = restored.has_value();
  if (!restored) done.Error = restored.error().message();
  if (auto sent =
          orchestrator_.DoneMicrovmForceRestore(Context::Background(), done, RunHeaders(*jobId));
      !sent) {
    log::Printf("[Backup] Failed to update restore to DONE: {}", sent.error());
    return Failf("failed to update restore to DONE: {}", sent.error());
  }
  return {};
}

Result<void> MicrovmRuns::RunMicrovmRestore(const MicrovmRestoreInfo& info,
                                            const std::string& containerId, bool isForced) {
  jobmanager::JobKey key(jobs_, info.ResourceUuid);
  std::optional<RunLock> runLock;
  // The run lock is tried only once the job key is held. Both are locals, so they last until the
  // restore steps have returned.
  if (key) runLock = TakeRunLock(jobs_, info.ResourceUuid);
  if (!runLock) {
    log::Printf("[Backup] Restore already in progress for resource {}", info.ResourceUuid);
    return Failf("WIP");
  }
  return restoreSteps(info, containerId, isForced, runLock->file);
}

Result<void> MicrovmRuns::restoreSteps(const MicrovmRestoreInfo& info,
                                       const std::string& containerId, bool isForced,
                                       const metadata::ResourceLock& machineLock) {
  // Marks the machine busy for replica runs; one that holds it already (the replica run that
  // asked for this restore) keeps it.
  jobmanager::JobKey containerKey(jobs_, containerId);
  // The remotes are set up before the restore step is called; if that fails, the restore step is
  // not run and the error goes back to the caller.
  if (auto remotes = SetMicrovmRcloneConfig(secrets_, info.ResourceUuid, info.BackupConfiguration,
                                            info.EnvironmentUuid, info.WorkspaceUuid, false);
      !remotes) {
    log::Printf("[Backup] Failed to set rclone config for microvm {}: {}", info.ResourceId,
                remotes.error());
    return remotes;
  }
  return backupfunctions::MicrovmStandardSnapshotDownloadAndRestore(
      connect_, info.ResourceUuid, containerId, info.RestoreArchive, isForced, machineLock, {});
}

}  // namespace kestovan::backup
