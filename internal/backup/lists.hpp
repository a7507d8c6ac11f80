// internal/backup/lists.hpp
//
// The process-wide backup lists: one entry per volume whose backups this instance runs and one
// per schedule of a micro virtual machine, each keyed by a content hash, and the hashes that
// the current services message registered (desired). The services message rebuilds the
// desired hashes (ClearDesiredBackupHashes, then the Add... calls) and the backup client then
// reconciles its schedules with them (client.hpp).
//
// Keys: a volume entry's key is the structure hash of its VolumeBackupListVolumeDetail alone,
// so it changes with the volume and its backup configuration but not with the job id or the
// container; a micro virtual machine entry's key is the structure hash of its
// AddMicroVMBackupInfo, so it changes with the job id and the schedule. 0 stands for a failed
// hash and is never a key. An entry that exists keeps the job id and container names of the
// message that created it.
//
// Volume host directories: a service volume is backed up from the directory its replica
// mounts. A persistent shared volume of a service therefore carries that volume's data
// directory as its FullHostPath (its PersistentSharedVolumeUuid stays empty: that field marks
// the volumes of an instance pool, which report elsewhere); NFS volumes are not backed up.
//
// One lock guards the lists, the desired hashes and the backup client's schedulers; lookups
// hand out copies. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/reflect/record.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// The zone of every backup schedule.
inline constexpr char kBackupTimezone[] = "Europe/Paris";
// The CronEntryId of an entry that no scheduler holds yet.
inline constexpr int64_t kUnscheduled = -1;

// The volume part of a volume entry; its structure hash is the entry's key.
#define KESTOVAN_FIELDS_VolumeBackupListVolumeDetail(X)                                    \
  X(std::string, Uuid, "", ::kestovan::reflect::kRequired)                                 \
  X(std::string, Name, "", ::kestovan::reflect::kRequired)                                 \
  X(openapi::BackupConfiguration, BackupConfiguration, "", ::kestovan::reflect::kRequired) \
  X(std::string, FullHostPath, "", ::kestovan::reflect::kRequired)                         \
  X(std::string, Path, "", ::kestovan::reflect::kRequired)                                 \
  X(std::string, PersistentSharedVolumeUuid, "", ::kestovan::reflect::kRequired)
KESTOVAN_RECORD(VolumeBackupListVolumeDetail);

// What a micro virtual machine entry takes from its service; its structure hash is the key.
#define KESTOVAN_FIELDS_AddMicroVMBackupInfo(X)                       \
  X(std::string, ResourceUuid, "", ::kestovan::reflect::kRequired)    \
  X(std::string, ResourceId, "", ::kestovan::reflect::kRequired)      \
  X(std::string, EnvironmentUuid, "", ::kestovan::reflect::kRequired) \
  X(std::string, WorkspaceUuid, "", ::kestovan::reflect::kRequired)   \
  X(std::string, JobId, "", ::kestovan::reflect::kRequired)           \
  X(std::string, CronPeriod, "", ::kestovan::reflect::kRequired)
KESTOVAN_RECORD(AddMicroVMBackupInfo);

// What a volume entry takes from its service.
struct AddVolumeBackupInfo {
  std::string ResourceUuid;
  std::string ResourceId;
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  std::string JobId;
};

struct VolumeBackupList {
  std::string JobId;               // empty for instance-pool volumes
  std::string ResourceUuid;        // service uuid, or instance-pool uuid
  std::string ResourceId;          // service id, or the instance id
  std::string ContainerId;         // backup container name
  std::string RestoreContainerId;  // restore container name
  std::string MainContainerId;     // the replica (or the instance id) the volume belongs to
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  VolumeBackupListVolumeDetail VolumeDetail;
  std::string Timezone;
  float CpuLimit = 0;        // millicores
  float MemoryLimitMiB = 0;  // MiB
  std::string CronExpression;
  int64_t CronEntryId = kUnscheduled;

  bool operator==(const VolumeBackupList&) const = default;
};

struct MicrovmBackupList {
  std::string JobId;
  std::string ResourceUuid;     // service uuid, also the machine's backup uuid
  std::string ResourceId;       // service id
  std::string MainContainerId;  // the replica's container id, the Incus instance name
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  std::string Timezone;
  std::string CronExpression;        // this entry's schedule
  std::string FullBackupCronPeriod;  // the machine's full-backup period
  float BackupRetentionDays = 0;
  float AlertThresholdMinutes = 0;
  int64_t CronEntryId = kUnscheduled;

  bool operator==(const MicrovmBackupList&) const = default;
};

// "<short environment uuid>-<resource id>-backup-<short volume uuid>", and "-restore-" alike.
std::string BackupContainerName(std::string_view environmentUuid, std::string_view resourceId,
                                std::string_view volumeUuid);
std::string RestoreContainerName(std::string_view environmentUuid, std::string_view resourceId,
                                 std::string_view volumeUuid);
// The entry of `detail` for `info`, with `containerId` as its main container: container names
// by the name rule, limits and schedule from the detail's configuration, not yet scheduled.
VolumeBackupList MakeVolumeBackupList(const AddVolumeBackupInfo& info,
                                      const std::string& containerId,
                                      const VolumeBackupListVolumeDetail& detail);
// The detail of an instance-pool volume: its persistent shared volume directory mounted at
// "/data". Nothing (logged) when its uuid is no uuid: it names a host directory.
std::optional<VolumeBackupListVolumeDetail> InstanceVolumeDetail(
    const openapi::InstancePoolPersistentVolumeBackupSchema& volume);

// The text of `uuid` before its first "-", or all of it when it has none.
std::string ShortUuid(std::string_view uuid);
// "instance-" and the short form of `instanceUuid`.
std::string InstanceIdOf(std::string_view instanceUuid);
// The instance id of this worker (its own instance uuid).
std::string getInstanceId();

// Empties both lists; the desired hashes and the schedulers stay. Called once at start.
void ResetLists();
// Empties the desired hashes. First step of every services message.
void ClearDesiredBackupHashes();

// Registers the volumes of one replica of `service` placed here (`containerId` its container).
void AddServiceVolumes(const openapi::ListServicesResponseService& service,
                       const std::string& containerId,
                       const std::vector<openapi::ServiceVolumeSchema>& volumes);
// Registers prepared volume details for `service`.
void AddVolumes(const openapi::ListServicesResponseService& service, const std::string& containerId,
                const std::vector<VolumeBackupListVolumeDetail>& details);
// Registers the persistent shared volumes of an instance pool.
void AddInstanceVolumes(
    const std::string& workspaceUuid, const std::string& environmentUuid,
    const std::string& instanceUuid, const std::string& instancePoolUuid,
    const std::vector<openapi::InstancePoolPersistentVolumeBackupSchema>& volumes);

// The backup and restore container names of every volume entry and the main container ids of
// the running one-shot containers (running_containers.hpp), in no fixed order.
std::vector<std::string> GetBackupContainerIds();
// A volume entry of the volume `uuid` (any one when several), or an empty entry.
VolumeBackupList getVolumeBackupList(std::string_view uuid);

// Copies of the lists, by key (for the backup client and tests).
std::map<uint64_t, VolumeBackupList> VolumeEntries();
std::map<uint64_t, MicrovmBackupList> MicrovmEntries();

}  // namespace kestovan::backup
