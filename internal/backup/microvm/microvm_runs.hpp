// internal/backup/microvm/microvm_runs.hpp
//
// Micro virtual machine backups and restores of the instance role, each reported to the
// orchestrator (backup uuid = service uuid; "x-job-id" and "x-jwt-token" on every start and
// done report, none on the list calls):
//   scheduled backup  StartMicrovmBackup, snapshot and send, DoneMicrovmBackup
//   forced backup     StartMicrovmForceBackup, the scheduled backup, DoneMicrovmForceBackup:
//                     a success once the scheduled backup reached its own done report (sent or
//                     not), which carries its outcome; else the reason it stopped before
//   forced restore    StartMicrovmForceRestore, the restore, DoneMicrovmForceRestore; into
//                     this host's machine of the service (its entry's), under the job id of
//                     that machine's last run
// A run is a full backup when the machine's full schedule fired within the last second of
// its start (IsFullBackupNow); every other run asks for a partial one (the snapshot step still
// makes a full one while the machine has none, microvm_snapshots.hpp).
//
// Job keys: "<service uuid>-<unix seconds>" for a scheduled backup, the service uuid for a
// forced backup and a restore, plus the machine's container id while a restore runs (so that
// a replica run leaves the machine alone). Every backup and restore run also holds the
// machine's run lock ("microvm-run-<service uuid>"), as a job key and as a lock file that its
// host script is handed (resource_lock.hpp): the two schedules of a machine firing in
// different seconds, a restore beside a backup, or a run beside a script that a killed or
// stopped worker left running, never work on one machine at once. A
// backup that finds the lock held logs that a backup is in progress and sends nothing; a
// restore gives "WIP", after which a forced restore sends no report and is listed again later.
//
// Thread-safe: runs go on the caller's task, forced runs on tasks of their own (their keys
// taken before the task starts, so that a stopping worker waits for them).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/backup/backupfunctions/microvm_snapshots.hpp"
#include "internal/backup/lists.hpp"
#include "internal/backup/orchestrator_client.hpp"
#include "internal/base/error.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/metadata/resource_lock.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/utils/servicecron/clock.hpp"
#include "internal/utils/servicecron/schedule.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// The orchestrator's micro virtual machine backup and restore operations.
class MicrovmOrchestratorClient {
 public:
  using Headers = orchestrator::Headers;
  virtual ~MicrovmOrchestratorClient() = default;
  virtual Result<openapi::StartBackupResponse> StartMicrovmBackup(
      const Context& ctx, const openapi::StartBackupRequest& request, const Headers& headers) = 0;
  virtual Result<> DoneMicrovmBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                                     const Headers& headers) = 0;
  virtual Result<openapi::ListInstanceForceBackupResponse> ListMicrovmForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& request) = 0;
  virtual Result<> StartMicrovmForceBackup(const Context& ctx,
                                           const openapi::StartForceBackupRequest& request,
                                           const Headers& headers) = 0;
  virtual Result<> DoneMicrovmForceBackup(const Context& ctx,
                                          const openapi::DoneForceBackupRequest& request,
                                          const Headers& headers) = 0;
  virtual Result<std::vector<openapi::MicrovmRestoreForce>> ListMicrovmForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& request) = 0;
  virtual Result<> StartMicrovmForceRestore(const Context& ctx,
                                            const openapi::StartForceBackupRequest& request,
                                            const Headers& headers) = 0;
  virtual Result<> DoneMicrovmForceRestore(const Context& ctx,
                                           const openapi::DoneForceRestoreRequest& request,
                                           const Headers& headers) = 0;
};

// Through the stateless orchestrator facade.
class FacadeMicrovmOrchestratorClient final : public MicrovmOrchestratorClient {
 public:
  Result<openapi::StartBackupResponse> StartMicrovmBackup(const Context& ctx,
                                                          const openapi::StartBackupRequest& r,
                                                          const Headers& h) override {
    return facade_.StartMicrovmBackup(ctx, r, h);
  }
  Result<> DoneMicrovmBackup(const Context& ctx, const openapi::DoneBackupRequest& r,
                             const Headers& h) override {
    return facade_.DoneMicrovmBackup(ctx, r, h);
  }
  Result<openapi::ListInstanceForceBackupResponse> ListMicrovmForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& r) override {
    return facade_.ListMicrovmForceBackup(ctx, r);
  }
  Result<> StartMicrovmForceBackup(const Context& ctx, const openapi::StartForceBackupRequest& r,
                                   const Headers& h) override {
    return facade_.StartMicrovmForceBackup(ctx, r, h);
  }
  Result<> DoneMicrovmForceBackup(const Context& ctx, const openapi::DoneForceBackupRequest& r,
                                  const Headers& h) override {
    return facade_.DoneMicrovmForceBackup(ctx, r, h);
  }
  Result<std::vector<openapi::MicrovmRestoreForce>> ListMicrovmForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& r) override {
    return facade_.ListMicrovmForceRestore(ctx, r);
  }
  Result<> StartMicrovmForceRestore(const Context& ctx, const openapi::StartForceBackupRequest& r,
                                    const Headers& h) override {
    return facade_.StartMicrovmForceRestore(ctx, r, h);
  }
  Result<> DoneMicrovmForceRestore(const Context& ctx, const openapi::DoneForceRestoreRequest& r,
                                   const Headers& h) override {
    return facade_.DoneMicrovmForceRestore(ctx, r, h);
  }

 private:
  orchestrator::Client facade_;
};

// What a restore needs to know of its machine's service.
struct MicrovmRestoreInfo {
  std::string ResourceUuid;  // service uuid: the rclone remotes and the restore's key
  std::string ResourceId;    // service id
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  std::string RestoreArchive;  // empty: the restore script chooses
  openapi::BackupConfiguration BackupConfiguration{};
};

// Whether a run of an entry in `timezone` starting at `now` is a full backup: the full
// schedule `fullBackupCronPeriod` has an activation in (now - 1 s, now]. A period that does not
// parse (an empty one too) is logged and counts as partial.
bool IsFullBackupNow(const std::string& timezone, const std::string& fullBackupCronPeriod,
                     servicecron::TimePoint now);

class MicrovmRuns {
 public:
  struct Options {
    servicecron::Clock* clock = nullptr;  // nullptr: the wall clock
    backupfunctions::MicrovmConnector connect = backupfunctions::DefaultMicrovmConnector();
  };
  // All three must outlive the object. `secrets` serves the rclone remotes' keys.
  MicrovmRuns(OrchestratorClient& secrets, MicrovmOrchestratorClient& orchestrator,
              jobmanager::Manager& jobs, Options options);

  // The scheduled backup of `entry` (a copy of a list entry). Fails only when it ended before
  // its done report (busy, a failed start report, no history uuid); once reached, that report
  // carries the backup's outcome.
  Result<void> runMicrovmBackup(const MicrovmBackupList& entry);
  // The forced backups the orchestrator lists for the scheduled entries.
  Result<void> RunForceBackupMicroVMs();
  // The forced restores the orchestrator lists for the entries' services, with the
  // configuration of the service in `services`.
  Result<void> RunForceRestoreMicroVMs(
      const std::vector<openapi::ListServicesResponseService>& services);
  // One restore into the machine `containerId`; "WIP" when the machine is busy.
  Result<void> RunMicrovmRestore(const MicrovmRestoreInfo& info, const std::string& containerId,
                                 bool isForced);

 private:
  void executeMicrovmForceBackupFunction(const MicrovmBackupList& entry);
  // Into this host's machine `containerId` of the service, with the job id of its last run.
  Result<void> runForceRestoreMicrovm(const openapi::ListServicesResponseService& service,
                                      const openapi::MicrovmRestoreForce& restore,
                                      const std::string& containerId);
  void updateMicrovmBackupDoneRequest(const openapi::DoneBackupRequest& done,
                                      const MicrovmBackupList& entry);
  // The rclone remotes and the restore itself; the caller holds the restore's keys and the
  // machine's run lock, which the restore script is handed.
  Result<void> restoreSteps(const MicrovmRestoreInfo& info, const std::string& containerId,
                            bool isForced, const metadata::ResourceLock& machineLock);

  OrchestratorClient& secrets_;
  MicrovmOrchestratorClient& orchestrator_;
  jobmanager::Manager& jobs_;
  servicecron::Clock& clock_;
  backupfunctions::MicrovmConnector connect_;
};

}  // namespace kestovan::backup
