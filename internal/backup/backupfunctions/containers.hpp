// internal/backup/backupfunctions/containers.hpp
//
// Backup and restore containers: each run is one one-shot container of the platform's backup
// image on the local engine, attached to the network of the main container it serves, with
// its whole task in variables (environment.hpp) and, for a volume, that one directory bound
// read-write at the volume's path. A backup reports what it stored in two result lines of its
// standard output: "RESULT_ARCHIVE_NAME=<name>" and "RESULT_SIZE_BYTES=<digits>", read from the
// whole output as it streams by (an image may print anything after them, however long).
//
// The wait for the container's end is a setting, KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS
// (default 60, read at every run: metadata::BackupContainerTimeLimit()). A container still running
// then is stopped, left in place for inspection until the next run of its name, and the run fails
// with the engine's "timeout waiting for container %s to exit (timeout: %v)".
//
// Volume names, main container ids and uuids that become host path components pass the path
// check of the engine's volume host path rule before anything runs. Error texts that embed
// output of the engine or the container are masked with the run's secrets, since they are
// logged and sent in done reports.
//
// Stateless; any number of runs may go at once, but callers must not start two runs with one
// container name at once (the one-shot operation first removes a container of that name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/backup/backupfunctions/environment.hpp"
#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/lifecycle/result_lines.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup::backupfunctions {

inline constexpr char kBackupCommand[] = "/usr/local/bin/backup.sh";
inline constexpr char kRestoreCommand[] = "/usr/local/bin/restore.sh";

struct ContainerInfoVolume {
  std::string Uuid;
  std::string Name;
  openapi::BackupConfiguration BackupConfiguration;
  std::string FullHostPath;
  std::string Path;  // mount path in the container
};

struct ContainerInfo {
  std::string JobId;
  std::string ResourceUuid;                   // label and pull information
  std::string ResourceId;                     // label
  std::string PersistentSharedVolumeUuid;     // the volume is that persistent shared volume
  std::string EnvironmentUuid;                // label
  std::string MainContainerId;                // network, label, default volume directory
  std::string ContainerId;                    // name of the one-shot container
  std::optional<ContainerInfoVolume> Volume;  // absent for database runs
  float CpuLimit = 0;                         // millicores; 0: none
  float MemoryLimitMiB = 0;                   // MiB; 0: none
};

struct OutputBackupInfo {
  int64_t SizeBytes = 0;
  std::string ArchiveName;
  bool operator==(const OutputBackupInfo&) const = default;
};

// "<registry>/<name>:<version>": KESTOVAN_MARKETPLACE_REGISTRY (else the platform's registry),
// KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE (else "backup-volumes") and
// KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION (else "4.0.0"); a set variable counts even empty.
std::string VolumeBackupImage();
// "<registry>/backup-<backupImage>-2".
std::string DatabaseBackupImage(std::string_view backupImage);

// Nano-CPUs (millicores / 1000 * 1e9) and bytes (MiB * 1024 * 1024), computed in 32-bit
// floating point and truncated; 0 leaves the engine's default.
int64_t NanoCpusOf(float cpuLimitMillicores);
int64_t MemoryBytesOf(float memoryLimitMiB);

// Runs one container of `image` with `command` as its whole command and `environment` as its
// variables; its standard output goes through `stdoutLines`. `secrets` are masked in the error.
Result<> runContainer(const ContainerInfo& info, const std::vector<std::string>& environment,
                      const std::string& image, const std::string& command,
                      const std::vector<std::string_view>& secrets, docker::Client& engine,
                      docker::ResultLineScanner& stdoutLines);

Result<OutputBackupInfo> VolumeStandardCompressAndUpload(const ContainerInfo& info,
                                                         const VolumeStandardBackupInfo& backup,
                                                         docker::Client& engine);
Result<void> VolumeStandardDownloadAndRestore(const ContainerInfo& info,
                                              const VolumeStandardRestoreInfo& restore,
                                              docker::Client& engine);
Result<OutputBackupInfo> DatabaseStandardCompressAndUpload(const ContainerInfo& info,
                                                           const DatabaseStandardBackupInfo& backup,
                                                           docker::Client& engine);
Result<void> DatabaseStandardDownloadAndRestore(const ContainerInfo& info,
                                                const DatabaseStandardRestoreInfo& restore,
                                                docker::Client& engine);

// The scanner of a backup's result lines, to be fed its standard output and then read by
// getArchiveInfoFromOutput.
docker::ResultLineScanner ArchiveInfoLines();

// The result lines an ArchiveInfoLines scanner found: the first line of the whole output holding
// "RESULT_ARCHIVE_NAME=" gives the name (the rest of that line), and the first holding
// "RESULT_SIZE_BYTES=" and digits gives the size, each on its own; later ones are ignored. Either
// missing: "value not found in container output"; a size that does not fit 64 bits fails with
// the parse error.
Result<OutputBackupInfo> getArchiveInfoFromOutput(const docker::ResultLineScanner& lines);

}  // namespace kestovan::backup::backupfunctions
