// internal/backup/client.hpp
//
// The backup client of an instance host: it schedules the entries of the backup lists
// (lists.hpp) on cron schedulers, one per time zone, and sets up the object-storage remotes
// of micro virtual machines. One per process, built by the instance role and never
// destroyed there; its schedulers are never stopped (a test's client stops them when it goes).
//
// Reconciliation (CleanupAndUpdateCronVolumeBackups, and its twin over the micro virtual
// machine list) runs after every services message: each unscheduled entry is added to the
// scheduler of its zone with a job that holds a copy of the entry made at that moment; each
// entry whose key the message did not register is removed from its scheduler and the list.
// Schedulers skip a firing while the previous run of the same entry is still going.
//
// What a firing runs is given by Options::runs (the scheduled volume backup and the scheduled
// micro virtual machine backup); an empty function runs nothing.
//
// Thread-safe: the lists' lock (lists_state.hpp) also guards the scheduler map; it is never
// held while the remotes are set up (a secret-store call and a command).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/backup/lists.hpp"
#include "internal/backup/object_storage.hpp"
#include "internal/backup/orchestrator_client.hpp"
#include "internal/base/error.hpp"
#include "internal/utils/servicecron/scheduler.hpp"

namespace kestovan::backup {

// The remote path of a micro virtual machine's backups when its configuration names none.
inline constexpr char kMicrovmBackupDefaultPath[] = "kestovan-microvm-backup";

// The rclone remotes of the machine `resourceUuid` (rclone_remotes.hpp) from its store's
// settings and keys (GetS3Info); the remote path is kMicrovmBackupDefaultPath when the
// configuration names none.
Result<void> SetMicrovmRcloneConfig(OrchestratorClient& orchestrator, std::string_view resourceUuid,
                                    const openapi::BackupConfiguration& configuration,
                                    std::string_view environmentUuid,
                                    std::string_view workspaceUuid, bool fromInstance);

class Client {
 public:
  struct ScheduledRuns {
    std::function<void(const VolumeBackupList&)> volume;
    std::function<void(const MicrovmBackupList&)> microvm;
  };
  struct Options {
    servicecron::Clock* clock = nullptr;  // nullptr: the wall clock
    ScheduledRuns runs;
  };

  Client(OrchestratorClient& orchestrator, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registers the micro virtual machine of one replica of `service` (`containerId` its
  // container): one entry per non-empty period of `configuration` (full, then partial; equal
  // periods give one entry). A new entry gets its rclone remotes; when they cannot be set up
  // the entry is not desired, so the same message's reconciliation drops it.
  void AddMicroVM(const openapi::ListServicesResponseService& service,
                  const std::string& containerId,
                  const openapi::BackupConfiguration& configuration);

  void CleanupAndUpdateCronVolumeBackups();
  void CleanupAndUpdateCronMicroVMBackups();

  // SetMicrovmRcloneConfig with this client's orchestrator.
  Result<void> setRcloneConfig(std::string_view resourceUuid,
                               const openapi::BackupConfiguration& configuration,
                               std::string_view environmentUuid, std::string_view workspaceUuid,
                               bool fromInstance);

  // The scheduler entry of a scheduled list entry, for callers that run its job directly.
  std::optional<servicecron::EntryInfo> ScheduledEntry(const std::string& timezone,
                                                       servicecron::EntryId id);

 private:
  uint64_t addMicroVMBackup(const AddMicroVMBackupInfo& info, const std::string& containerId,
                            const std::string& period,
                            const openapi::BackupConfiguration& configuration);
  // The scheduler of `timezone`, made and started on first use; nullptr (logged) when the
  // zone cannot be loaded. The lists' lock is held.
  servicecron::Scheduler* SchedulerFor(const std::string& timezone);
  template <class Entry>
  void Reconcile(std::map<uint64_t, Entry>& list, const std::function<void(const Entry&)>& run);

  OrchestratorClient& orchestrator_;
  servicecron::Clock* clock_;
  ScheduledRuns runs_;
  // guarded by the lists' lock
  std::map<std::string, std::unique_ptr<servicecron::Scheduler>> cronBackupTimezone_;
};

}  // namespace kestovan::backup
