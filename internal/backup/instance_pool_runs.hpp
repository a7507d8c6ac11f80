// internal/backup/instance_pool_runs.hpp
//
// The persistent shared volumes of the instance's pool (an instance worker started without
// --mutu): their refresh on every services message, which makes each volume's data directory
// and registers those with a backup schedule in the backup lists; the forced backups and
// forced restores the orchestrator lists for the instance; and the restore of every pool
// volume once at start. Scheduled backups of pool entries are the volume backups of
// volume_runs.hpp, under the same run lock per volume.
//
// A pool volume's entry uses the instance id ("instance-" and the short instance uuid) as its
// resource id, its persistent shared volume directory mounted at "/data", and the pool's
// secret type for its object store; a restore container is its own main container, and makes
// the volume's directory when the refresh has not made it yet. A volume
// uuid from the orchestrator names a host directory: one that is no uuid is skipped with a log
// line.
//
// Reports: a forced backup sends StartInstanceForceBackup, the scheduled backup inline, then
// DoneInstanceForceBackup, a success once that backup reached its own done report (which
// carries its outcome), else the failure that stopped it before; a forced restore sends
// DoneInstanceForceRestore with its outcome, unless another run of the volume holds its lock
// (then nothing, so it is listed again). A listed restore of a volume that no entry holds is
// looked up among the pool's volumes; a volume the pool does not have either is reported
// failed under the requested uuid. None of these calls carries a header of the run.
// Thread-safe.
#pragma once

#include <string>

#include "internal/backup/lists.hpp"
#include "internal/backup/volume_reports.hpp"
#include "internal/backup/volume_runs.hpp"
#include "internal/base/error.hpp"

namespace kestovan::backup {

class InstancePoolRuns {
 public:
  // Both must outlive this object; `instanceUuid` is the worker's own.
  InstancePoolRuns(VolumeReports& reports, VolumeRuns& runs, std::string instanceUuid);

  void UpdatePersistentSharedVolumes();
  Result<> RunInstanceForceBackupVolumes();
  Result<> RunInstanceForceRestoreVolumes();
  // One restore task per pool volume, scheduled or not; reports nothing.
  void RunInstanceRestoreVolumeOnStart();

  // The entry of one of `pool`'s volumes, as the backup lists would register it; nothing
  // (logged) when its uuid is no uuid.
  static std::optional<VolumeBackupList> EntryOf(
      const openapi::ListPersistentSharedVolumesResponse& pool,
      const openapi::InstancePoolPersistentVolumeBackupSchema& volume);

 private:
  // One pool-volume restore with its run lock held; a forced one is reported.
  Result<> runInstanceRestoreVolume(bool forced, const VolumeBackupList& entry);
  // Starts runInstanceRestoreVolume on a task of its own, unless the volume's run lock is taken.
  void startRestore(bool forced, const VolumeBackupList& entry);
  Result<> reportForceRestore(const std::string& volumeUuid, const Result<>& outcome);

  VolumeReports& reports_;
  VolumeRuns& runs_;
  const std::string instanceUuid_;
};

}  // namespace kestovan::backup
