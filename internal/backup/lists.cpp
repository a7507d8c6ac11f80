/*
 * Keeps the process-wide lists of volume and microVM backups and builds the entries in the volume
 * list. Service volumes and pool volumes are first brought into one common detail form, then
 * AddVolumes registers each under a hash of that detail and notes the hash as desired. The hash
 * makes repeated registration harmless, while a detail that hashes differently gets an entry of
 * its own. The state is shared behind one mutex, and readers get copies, so they can work on
 * entries without holding it.
 */
#include "internal/backup/lists.hpp"

#include <algorithm>

#include "internal/backup/lists_state.hpp"
#include "internal/backup/running_containers.hpp"
#include "internal/base/log.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/structhash/struct_hash.hpp"

namespace kestovan::backup {
namespace internal {

ListsState& State() {
  static ListsState* state = new ListsState;  // never destroyed: tasks may read it at exit
  return *state;
}

// Takes no lock itself, so the caller must hold state.mu while the list is searched.
bool IsDesired(const ListsState& state, uint64_t key) {
  return std::find(state.desired.begin(), state.desired.end(), key) != state.desired.end();
}

}  // namespace internal

namespace {

constexpr char kBackupContainerIdFormat[] = "{}-{}-backup-{}";
constexpr char kRestoreContainerIdFormat[] = "{}-{}-restore-{}";

// Returns the hash that identifies the detail, or 0 when it could not be hashed, which is why a
// real hash of 0 is refused too. The hash leaves out info and containerId: the same detail added
// again for another resource keeps the first entry.
uint64_t addVolumeBackup(const AddVolumeBackupInfo& info, const std::string& containerId,
                         const VolumeBackupListVolumeDetail& detail) {
  auto hash = structhash::GetStructHash(detail);
  if (!hash || *hash == 0) {
    log::Printf("[Backup] Failed to hash volume: {}",
                hash ? Error("structure hash is 0") : hash.error());
    return 0;
  }
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  // An existing entry stays untouched, because a fresh one would reset its CronEntryId to
  // kUnscheduled. A volume without a cron period gets no entry, yet its hash is still returned and
  // so counts as desired.
  if (state.volumes.contains(*hash) || detail.BackupConfiguration.CronPeriod.empty()) return *hash;

  state.volumes.emplace(*hash, MakeVolumeBackupList(info, containerId, detail));
  return *hash;
}

// The persistent shared volume directory of `uuid`, logged and nullopt when it cannot be named.
std::optional<std::string> PersistentSharedVolumeDirectory(const std::string& uuid) {
  auto path = docker::GetPersistentSharedVolumeFullHostPath(uuid);
  if (!path) {
    log::Printf("[Backup] Failed to compute volume host path: {}", path.error());
    return std::nullopt;
  }
  return *path;
}

}  // namespace

std::string BackupContainerName(std::string_view environmentUuid, std::string_view resourceId,
                                std::string_view volumeUuid) {
  // With environment "1a2b3c4d-0000", resource "web" and volume "9f8e7d6c-1111" this gives
  // "1a2b3c4d-web-backup-9f8e7d6c". The restore name differs only in the middle word, so the two
  // containers of a volume never share a name.
  return fmt::format(kBackupContainerIdFormat, ShortUuid(environmentUuid), resourceId,
                     ShortUuid(volumeUuid));
}

std::string RestoreContainerName(std::string_view environmentUuid, std::string_view resourceId,
                                 std::string_view volumeUuid) {
  return fmt::format(kRestoreContainerIdFormat, ShortUuid(environmentUuid), resourceId,
                     ShortUuid(volumeUuid));
}

// Only builds the entry and registers nothing, so it needs no lock. Container names are derived
// from info and the volume uuid, while containerId is kept as the main container.
VolumeBackupList MakeVolumeBackupList(const AddVolumeBackupInfo& info,
                                      const std::string& containerId,
                                      const VolumeBackupListVolumeDetail& detail) {
  const openapi::BackupConfiguration& configuration = detail.BackupConfiguration;
  VolumeBackupList entry;
  entry.JobId = info.JobId;
  entry.ResourceUuid = info.ResourceUuid;
  entry.ResourceId = info.ResourceId;
  entry.ContainerId = BackupContainerName(info.EnvironmentUuid, info.ResourceId, detail.Uuid);
  entry.RestoreContainerId =
      RestoreContainerName(info.EnvironmentUuid, info.ResourceId, detail.Uuid);
  entry.MainContainerId = containerId;
  entry.EnvironmentUuid = info.EnvironmentUuid;
  entry.WorkspaceUuid = info.WorkspaceUuid;
  entry.VolumeDetail = detail;
  entry.Timezone = kBackupTimezone;
  entry.CpuLimit = configuration.BackupCpuLimit;
  entry.MemoryLimitMiB = configuration.BackupMemoryLimitMiB;
  entry.CronExpression = configuration.CronPeriod;
  // Marks the entry as having no cron job yet. Forced backups of pool volumes skip an entry while
  // it has this value.
  entry.CronEntryId = kUnscheduled;
  return entry;
}

std::optional<VolumeBackupListVolumeDetail> InstanceVolumeDetail(
    const openapi::InstancePoolPersistentVolumeBackupSchema& volume) {
  // The uuid is checked before a host path is derived from it, so a malformed one never reaches
  // the path code.
  if (auto checked = metadata::CheckUuid("persistent shared volume uuid", volume.Uuid); !checked) {
    log::Printf("[Backup] Skipping persistent shared volume {}: {}", volume.Name, checked.error());
    return std::nullopt;
  }
  auto directory = PersistentSharedVolumeDirectory(volume.Uuid);
  if (!directory) return std::nullopt;
  VolumeBackupListVolumeDetail detail;
  detail.Uuid = volume.Uuid;
  detail.Name = volume.Name;
  detail.BackupConfiguration = volume.BackupConfiguration;
  detail.FullHostPath = *directory;
  detail.Path = "/data";
  // Holds the same value as Uuid. Being non-empty is what marks the entry as a pool volume for the
  // forced runs.
  detail.PersistentSharedVolumeUuid = volume.Uuid;
  return detail;
}

// Keeps the text before the first dash: "3f2a91bc-77d0" becomes "3f2a91bc". Without a dash, find
// returns npos and the whole string is kept; an empty string stays empty.
std::string ShortUuid(std::string_view uuid) { return std::string(uuid.substr(0, uuid.find('-'))); }

std::string InstanceIdOf(std::string_view instanceUuid) {
  return "instance-" + ShortUuid(instanceUuid);
}

std::string getInstanceId() { return InstanceIdOf(orchestrator::GetInstanceUuid()); }

// Empties the entries but leaves the desired hashes, which ClearDesiredBackupHashes drops
// separately.
void ResetLists() {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  state.volumes.clear();
  state.microvms.clear();
}

void ClearDesiredBackupHashes() {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  state.desired.clear();
}

void AddServiceVolumes(const openapi::ListServicesResponseService& service,
                       const std::string& containerId,
                       const std::vector<openapi::ServiceVolumeSchema>& volumes) {
  std::vector<VolumeBackupListVolumeDetail> details;
  for (const openapi::ServiceVolumeSchema& volume : volumes) {
    const bool scheduled = !volume.BackupConfiguration.CronPeriod.empty();
    // NFS volumes are left out with or without a schedule. The log line appears only for a
    // scheduled one, where a backup would have been expected.
    if (!volume.SharedVolumeNfsUuid.empty()) {
      if (scheduled) {
        log::Printf("[Backup] Volume {} of service {} is on NFS: not backed up", volume.Name,
                    service.ServiceId);
      }
      continue;
    }
    VolumeBackupListVolumeDetail detail;
    detail.Uuid = volume.ServiceVolumeUuid;
    detail.Name = volume.Name;
    detail.BackupConfiguration = volume.BackupConfiguration;
    detail.Path = volume.Path;
    // The directory the replica mounts (the engine's volume host path rule).
    detail.FullHostPath = volume.FullHostPath;
    // A host path given with the volume wins, and the shared volume's directory is only the
    // fallback. If that directory cannot be named, the volume is skipped and the others are still
    // added.
    if (detail.FullHostPath.empty() && !volume.PersistentSharedVolumeUuid.empty()) {
      auto directory = PersistentSharedVolumeDirectory(volume.PersistentSharedVolumeUuid);
      if (!directory) continue;
      detail.FullHostPath = *directory;
    }
    details.push_back(std::move(detail));
  }
  AddVolumes(service, containerId, details);
}

void AddVolumes(const openapi::ListServicesResponseService& service, const std::string& containerId,
                const std::vector<VolumeBackupListVolumeDetail>& details) {
  const AddVolumeBackupInfo info{service.ServiceUuid, service.ServiceId, service.EnvironmentUuid,
                                 service.WorkspaceUuid, service.JobId};
  for (const VolumeBackupListVolumeDetail& detail : details) {
    // addVolumeBackup locks state.mu itself, so the lock below is taken only after it has
    // returned. Holding it across the call would lock the same mutex twice.
    const uint64_t hash = addVolumeBackup(info, containerId, detail);
    if (hash == 0) continue;
    internal::ListsState& state = internal::State();
    std::lock_guard lock(state.mu);
    // Nothing checks for duplicates, so a volume added twice without a clear in between is listed
    // twice. Membership tests are not affected.
    state.desired.push_back(hash);
  }
}

void AddInstanceVolumes(
    const std::string& workspaceUuid, const std::string& environmentUuid,
    const std::string& instanceUuid, const std::string& instancePoolUuid,
    const std::vector<openapi::InstancePoolPersistentVolumeBackupSchema>& volumes) {
  std::vector<VolumeBackupListVolumeDetail> details;
  for (const auto& volume : volumes) {
    if (auto detail = InstanceVolumeDetail(volume)) details.push_back(std::move(*detail));
  }
  // The pool is dressed up as a service so that AddVolumes can handle both kinds. The pool's uuid
  // stands in for the service uuid, the instance id for the service id, and JobId is left unset.
  openapi::ListServicesResponseService pool;
  pool.ServiceUuid = instancePoolUuid;
  pool.ServiceId = getInstanceId();
  pool.EnvironmentUuid = environmentUuid;
  pool.WorkspaceUuid = workspaceUuid;
  AddVolumes(pool, InstanceIdOf(instanceUuid), details);
}

std::vector<std::string> GetBackupContainerIds() {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  std::vector<std::string> ids;
  // Both names are listed for each entry, whether or not such a container exists at the moment.
  for (const auto& [key, entry] : state.volumes) {
    ids.push_back(entry.ContainerId);
    ids.push_back(entry.RestoreContainerId);
  }
  // This call runs with state.mu held, so RunningMainContainerIds must not take that lock.
  for (auto& id : RunningMainContainerIds()) ids.push_back(std::move(id));
  return ids;
}

// Returns a copy, or a default entry when nothing matches, so callers have to test a field to tell
// the two apart. If several entries share a uuid, the first in key order wins, which says nothing
// about which is newer.
VolumeBackupList getVolumeBackupList(std::string_view uuid) {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  for (const auto& [key, entry] : state.volumes) {
    if (entry.VolumeDetail.Uuid == uuid) return entry;
  }
  return {};
}

// The copy is a snapshot: callers can loop over it and make slow calls without blocking the lists,
// but they do not see later changes, such as a new CronEntryId.
std::map<uint64_t, VolumeBackupList> VolumeEntries() {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  return state.volumes;
}

std::map<uint64_t, MicrovmBackupList> MicrovmEntries() {
  internal::ListsState& state = internal::State();
  std::lock_guard lock(state.mu);
  return state.microvms;
}

}  // namespace kestovan::backup
