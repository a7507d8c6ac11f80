/*
 * Keeps the process-wide backup lists and this client's cron schedulers in step. AddMicroVM puts
 * entries into the list and their keys into the desired set; a Reconcile pass then schedules what
 * is unscheduled and drops what is not desired. The desired set therefore has to be filled before
 * the pass runs. Volume and machine entries of one time zone share a scheduler, and the lists'
 * lock covers the lists, the desired keys and the scheduler map together.
 */
#include "internal/backup/client.hpp"

#include "internal/backup/lists_state.hpp"
#include "internal/backup/rclone_remotes.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/utils/structhash/struct_hash.hpp"

namespace kestovan::backup {

namespace {

// A reconciliation's log lines name a volume entry and a micro virtual machine entry
// differently.
void LogRegistered(const VolumeBackupList& entry) {
  log::Printf("[Backup] Register cron backup for {} and volume {}", entry.MainContainerId,
              entry.VolumeDetail.Name);
}
void LogRegistered(const MicrovmBackupList& entry) {
  log::Printf("[Backup] Register cron backup for microvm {}", entry.MainContainerId);
}
// A failure line names a volume entry by its backup container, while the registration line above
// names it by its main container.
const std::string& NameInLogs(const VolumeBackupList& entry) { return entry.ContainerId; }
const std::string& NameInLogs(const MicrovmBackupList& entry) { return entry.MainContainerId; }

}  // namespace

Client::Client(OrchestratorClient& orchestrator, Options options)
    : orchestrator_(orchestrator), clock_(options.clock), runs_(std::move(options.runs)) {}

// The map is emptied under the lock but destroyed after it is released, so a job that needs the
// lock can finish while its scheduler stops. List entries keep their CronEntryId, so another
// client over the same lists would take them for scheduled until the lists are reset.
Client::~Client() {
  internal::ListsState& state = internal::State();
  std::map<std::string, std::unique_ptr<servicecron::Scheduler>> schedulers;
  {
    std::lock_guard lock(state.mu);
    schedulers.swap(cronBackupTimezone_);
  }
  schedulers.clear();  // stops each scheduler outside the lock
}

void Client::AddMicroVM(const openapi::ListServicesResponseService& service,
                        const std::string& containerId,
                        const openapi::BackupConfiguration& configuration) {
  for (const std::string* period :
       {&configuration.FullBackupCronPeriod, &configuration.PartialBackupCronPeriod}) {
    if (period->empty()) continue;
    // The period and the job id are part of the hashed value. Full "0 2 * * 0" and partial "0 2 *
    // * 1-6" thus give two keys, equal periods give one, and a new job id gives new keys.
    const AddMicroVMBackupInfo info{service.ServiceUuid,     service.ServiceId,
                                    service.EnvironmentUuid, service.WorkspaceUuid,
                                    service.JobId,           *period};
    const uint64_t hash = addMicroVMBackup(info, containerId, *period, configuration);
    if (hash == 0) continue;
    internal::ListsState& state = internal::State();
    // Taken only after addMicroVMBackup has returned, because that method takes the same lock
    // itself.
    std::lock_guard lock(state.mu);
    state.desired.push_back(hash);
  }
}

// Returns the entry's key, or 0 when the key must not be registered as desired by this call. A new
// entry is inserted unscheduled; the next reconciliation gives it its cron id.
uint64_t Client::addMicroVMBackup(const AddMicroVMBackupInfo& info, const std::string& containerId,
                                  const std::string& period,
                                  const openapi::BackupConfiguration& configuration) {
  auto hash = structhash::GetStructHash(info);
  // A hash of 0 is refused because 0 is this method's failure value.
  if (!hash || *hash == 0) {
    log::Printf("[Backup] Failed to hash microvm backup cron configuration: {}",
                hash ? Error("structure hash is 0") : hash.error());
    return 0;
  }
  {
    internal::ListsState& state = internal::State();
    std::lock_guard lock(state.mu);
    // A known key returns early: its entry keeps the settings copied when it was made, and its
    // remotes are not written again.
    if (state.microvms.contains(*hash) || period.empty()) return *hash;
    MicrovmBackupList entry;
    entry.JobId = info.JobId;
    entry.ResourceUuid = info.ResourceUuid;
    entry.ResourceId = info.ResourceId;
    entry.MainContainerId = containerId;
    entry.EnvironmentUuid = info.EnvironmentUuid;
    entry.WorkspaceUuid = info.WorkspaceUuid;
    entry.Timezone = kBackupTimezone;
    entry.CronExpression = period;
    entry.FullBackupCronPeriod = configuration.FullBackupCronPeriod;
    entry.BackupRetentionDays = configuration.BackupRetentionDays;
    entry.AlertThresholdMinutes = configuration.AlertThresholdMinutes;
    entry.CronEntryId = kUnscheduled;
    state.microvms.emplace(*hash, std::move(entry));
  }
  // Outside the lock: a secret-store call and a command.
  if (auto set = setRcloneConfig(info.ResourceUuid, configuration, info.EnvironmentUuid,
                                 info.WorkspaceUuid, false);
      !set) {
    log::Printf("[Backup] Failed to set rclone config for microvm {}: {}", info.ResourceId,
                set.error());
    // The entry is already in the list at this point; 0 keeps the caller from adding its key to
    // the desired set.
    return 0;
  }
  return *hash;
}

Result<void> Client::setRcloneConfig(std::string_view resourceUuid,
                                     const openapi::BackupConfiguration& configuration,
                                     std::string_view environmentUuid,
                                     std::string_view workspaceUuid, bool fromInstance) {
  return SetMicrovmRcloneConfig(orchestrator_, resourceUuid, configuration, environmentUuid,
                                workspaceUuid, fromInstance);
}

Result<void> SetMicrovmRcloneConfig(OrchestratorClient& orchestrator, std::string_view resourceUuid,
                                    const openapi::BackupConfiguration& configuration,
                                    std::string_view environmentUuid,
                                    std::string_view workspaceUuid, bool fromInstance) {
  auto info = GetS3Info(Context::Background(), orchestrator, resourceUuid, configuration,
                        environmentUuid, workspaceUuid, fromInstance);
  if (!info) return Fail(info.error());
  if (info->Path.empty()) info->Path = kMicrovmBackupDefaultPath;
  return WriteRcloneRemotes(resourceUuid, *info);
}

// The map owns the scheduler, so the pointer stays valid until the client is destroyed. A zone
// that fails to load is not remembered: it is loaded and logged again for each unscheduled entry
// that names it.
servicecron::Scheduler* Client::SchedulerFor(const std::string& timezone) {
  if (auto it = cronBackupTimezone_.find(timezone); it != cronBackupTimezone_.end()) {
    return it->second.get();
  }
  auto zone = servicecron::LoadLocation(timezone);
  if (!zone) {
    log::Printf("[Backup] invalid timezone {}: {}", text::Quote(timezone), zone.error());
    return nullptr;
  }
  auto scheduler = std::make_unique<servicecron::Scheduler>(
      *zone, servicecron::Scheduler::Options{.skip_if_still_running = true, .clock = clock_});
  scheduler->Start();
  return cronBackupTimezone_.emplace(timezone, std::move(scheduler)).first->second.get();
}

// Schedules first and sweeps second, under one hold of the lock. When a changed configuration
// replaces key A (cron id 1) with key B, B gets id 2 and then A's id 1 is removed, all in the same
// pass.
template <class Entry>
void Client::Reconcile(std::map<uint64_t, Entry>& list,
                       const std::function<void(const Entry&)>& run) {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  const std::map<uint64_t, Entry> snapshot = list;
  for (const auto& [key, entry] : snapshot) {
    if (entry.CronEntryId != kUnscheduled) continue;
    servicecron::Scheduler* scheduler = SchedulerFor(entry.Timezone);
    if (scheduler == nullptr) continue;
    LogRegistered(entry);
    // The job owns copies of the function and the entry, so it needs neither the list nor the lock
    // when it fires. Its copy predates the id assigned below and still has CronEntryId equal to
    // kUnscheduled.
    auto id = scheduler->Add(entry.CronExpression, [run, entry] {
      if (run) run(entry);
    });
    if (!id) {
      log::Printf("[Backup] Failed to add cron backup for {}: {}", NameInLogs(entry), id.error());
      // The entry stays unscheduled, so a later pass tries it again while it is still desired.
      continue;
    }
    // The loop walks a copy, so the id has to be written to the entry in the list itself.
    list.at(key).CronEntryId = *id;
  }
  for (auto it = list.begin(); it != list.end();) {
    if (internal::IsDesired(state, it->first)) {
      ++it;
      continue;
    }
    const Entry& entry = it->second;
    auto scheduler = cronBackupTimezone_.find(entry.Timezone);
    if (entry.CronEntryId != kUnscheduled && scheduler != cronBackupTimezone_.end()) {
      // The cron job goes before the list entry, since the entry holds the zone and the id needed
      // to find it.
      scheduler->second->Remove(entry.CronEntryId);
    }
    it = list.erase(it);
  }
}

void Client::CleanupAndUpdateCronVolumeBackups() {
  Reconcile(internal::State().volumes, runs_.volume);
}

void Client::CleanupAndUpdateCronMicroVMBackups() {
  Reconcile(internal::State().microvms, runs_.microvm);
}

// Looks the zone up without creating a scheduler for it; an unknown zone gives nullopt.
std::optional<servicecron::EntryInfo> Client::ScheduledEntry(const std::string& timezone,
                                                             servicecron::EntryId id) {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  auto it = cronBackupTimezone_.find(timezone);
  if (it == cronBackupTimezone_.end()) return std::nullopt;
  return it->second->Entry(id);
}

}  // namespace kestovan::backup
