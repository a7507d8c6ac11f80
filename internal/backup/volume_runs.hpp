// internal/backup/volume_runs.hpp
//
// Backups and restores of volumes on an instance host: the scheduled backup that each volume
// entry's schedule fires (service volumes and instance-pool volumes alike), the forced backups
// and forced restores the orchestrator lists for the service volumes, and the restore before a
// replica's container is created. Each run is one one-shot container (backupfunctions) and
// its reports:
//   scheduled backup   StartServiceBackup (from "volume") or StartInstanceBackup, the
//                      container, DoneServiceBackup or DoneInstanceBackup
//   forced backup      StartForceBackup, the scheduled backup inline, DoneForceBackup: a
//                      success once that backup reached its own done report (sent or not),
//                      which carries its outcome; else the failure that stopped it before
//                      (a refused start, an empty history), so that no failure goes unreported
//   forced restore     the restore container, DoneForceRestore with its outcome
// Start and done reports carry "x-job-id" (the entry's job) and "x-jwt-token"; list calls none.
//
// One run lock per volume (the job key of the volume uuid) is taken once by every backup and
// restore run of it, so no run removes another's container of the same name or reads a volume
// that a restore writes. A run that finds it taken does nothing: a scheduled backup logs
// "Backup already in progress", a forced backup "Force backup already in progress", a restore
// "Restore already in progress"; a forced restore then sends no report, so the orchestrator
// lists it again, and a restore before a start counts as done. Forced runs take the lock
// before their task starts, so the role's Stop waits for them.
//
// A forced restore goes into the directory of the entry's own main container (the replica on
// this instance that registered the volume) and is reported under that container's job; a
// listed volume without an entry here is skipped with a log line.
//
// Every running container is registered (running_containers.hpp) so that clean-up keeps it.
// Thread-safe: runs of different volumes go at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/backup/backupfunctions/containers.hpp"
#include "internal/backup/lists.hpp"
#include "internal/backup/orchestrator_client.hpp"
#include "internal/backup/volume_reports.hpp"
#include "internal/base/error.hpp"
#include "internal/jobmanager/manager.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// What a restore takes from its service (or instance pool).
struct VolumeRestoreInfo {
  std::string ResourceUuid;
  std::string ResourceId;
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  std::string JobId;
};

// What a volume run needs of the engine: its two containers.
class VolumeContainers {
 public:
  virtual ~VolumeContainers() = default;
  virtual Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::VolumeStandardBackupInfo& backup) = 0;
  virtual Result<> DownloadAndRestore(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::VolumeStandardRestoreInfo& restore) = 0;
};

// VolumeContainers on the local engine. `engine` must outlive it.
class EngineVolumeContainers final : public VolumeContainers {
 public:
  explicit EngineVolumeContainers(docker::Client& engine) : engine_(engine) {}
  Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::VolumeStandardBackupInfo& backup) override;
  Result<> DownloadAndRestore(const backupfunctions::ContainerInfo& info,
                              const backupfunctions::VolumeStandardRestoreInfo& restore) override;

 private:
  docker::Client& engine_;
};

// Whether a restore went through (a volume with nothing to restore included), or found its
// volume's run lock taken and ran nothing.
enum class RestoreRun { kRan, kBusy };

class VolumeRuns {
 public:
  // All must outlive this object. `jobs` holds the run locks.
  VolumeRuns(OrchestratorClient& orchestrator, VolumeReports& reports, VolumeContainers& containers,
             jobmanager::Manager& jobs);

  // The scheduled backup of `entry` (its schedule's job), under the volume's run lock.
  void runVolumeBackupContainer(const VolumeBackupList& entry);
  // Starts the forced backups listed for the scheduled entries; the list call's error.
  Result<> RunForceBackupVolumes();
  // Starts the forced restores listed for the entries, found in `services`; the list call's
  // error.
  Result<> RunForceRestoreVolumes(
      const std::vector<openapi::ListServicesResponseService>& services);
  // Restores each volume of `service` into `replica`'s directory before its container is made;
  // the first error (the remaining volumes are then not restored).
  Result<> RunRestoreVolumePretasks(const openapi::ListServicesResponseService& service,
                                    const openapi::ListServiceResponseReplica& replica);
  // One restore container into the volume of `entry` for `mainContainerId`, under the run lock.
  Result<RestoreRun> runVolumeRestore(const VolumeRestoreInfo& info,
                                      const std::string& mainContainerId,
                                      const VolumeBackupList& entry, bool forced);

  // For the instance-pool runs.
  // The run lock of the volume `volumeUuid`; not held when another run has it.
  jobmanager::JobKey TakeRunLock(const std::string& volumeUuid);
  // The scheduled backup of `entry` with its run lock held by the caller. Fails only when it
  // ended before its done report; once reached, that report carries the backup's outcome.
  Result<> BackUpWithLockHeld(const VolumeBackupList& entry);
  // runVolumeRestore with the run lock held by the caller.
  Result<> RestoreWithLockHeld(const VolumeRestoreInfo& info, const std::string& mainContainerId,
                               const VolumeBackupList& entry, bool forced);
  // A forced backup of `entry` on a task of its own holding `lock`: `start`, the backup,
  // `done` with BackUpWithLockHeld's result, and their log lines.
  void StartForcedBackup(const VolumeBackupList& entry, jobmanager::JobKey lock,
                         std::function<Result<>()> start,
                         std::function<Result<>(const Result<>& outcome)> done);

 private:
  void updateBackupDoneRequest(const openapi::DoneBackupRequest& report,
                               const VolumeBackupList& entry);
  void startForceRestore(const openapi::ListServicesResponseService& service,
                         const openapi::ServiceVolumeSchema& volume);

  OrchestratorClient& orchestrator_;
  VolumeReports& reports_;
  VolumeContainers& containers_;
  jobmanager::Manager& jobs_;
};

// The uuids of the volumes of `entries` (every entry when `poolOnly` is false, else those of
// instance-pool volumes).
std::vector<std::string> VolumeUuidsOf(const std::map<uint64_t, VolumeBackupList>& entries,
                                       bool poolOnly);

}  // namespace kestovan::backup
