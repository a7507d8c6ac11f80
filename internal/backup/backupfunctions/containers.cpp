#include "internal/backup/backupfunctions/containers.hpp"

#include <re2/re2.h>

#include <charconv>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/images.hpp"
#include "internal/docker/container/service_files.hpp"
#include "internal/docker/lifecycle/ephemeral_container.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/utils/cmd/shell.hpp"
#include "internal/utils/envtag/env_slice.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

// Which line of an ArchiveInfoLines scanner gives which value.
constexpr size_t kArchiveNameLine = 0;
constexpr size_t kSizeBytesLine = 1;

template <class Record>
Result<> RunWithRecord(const ContainerInfo& info, const Record& record, const std::string& image,
                       const std::string& command, docker::Client& engine,
                       docker::ResultLineScanner& stdoutLines) {
  auto environment = envtag::ToEnvSlice(record);
  if (!environment) {
    log::Printf("[Backup] Failed to get env variables: {}", environment.error());
    return Fail(environment.error());
  }
  return runContainer(info, *environment, image, command, SecretsOf(record), engine, stdoutLines);
}

template <class Record>
Result<OutputBackupInfo> BackUpWithRecord(const ContainerInfo& info, const Record& record,
                                          const std::string& image, docker::Client& engine) {
  auto lines = ArchiveInfoLines();
  if (auto ran = RunWithRecord(info, record, image, kBackupCommand, engine, lines); !ran) {
    return Fail(ran.error());
  }
  return getArchiveInfoFromOutput(lines);
}

// A restore's output is not read.
template <class Record>
Result<void> RestoreWithRecord(const ContainerInfo& info, const Record& record,
                               const std::string& image, docker::Client& engine) {
  docker::ResultLineScanner unread({});
  return RunWithRecord(info, record, image, kRestoreCommand, engine, unread);
}

}  // namespace

std::string VolumeBackupImage() { return docker::PlatformImageReference("BACKUP_VOLUME"); }

std::string DatabaseBackupImage(std::string_view backupImage) {
  return fmt::format("{}/backup-{}-2", docker::GetMarketplaceRegistry(), backupImage);
}

int64_t NanoCpusOf(float cpuLimitMillicores) {
  const float nanoCpus = cpuLimitMillicores / 1000.0f * 1000000000.0f;
  return static_cast<int64_t>(nanoCpus);
}

int64_t MemoryBytesOf(float memoryLimitMiB) {
  const float bytes = memoryLimitMiB * 1024.0f * 1024.0f;
  return static_cast<int64_t>(bytes);
}

Result<> runContainer(const ContainerInfo& info, const std::vector<std::string>& environment,
                      const std::string& image, const std::string& command,
                      const std::vector<std::string_view>& secrets, docker::Client& engine,
                      docker::ResultLineScanner& stdoutLines) {
  docker::HostConfig hostConfig;
  if (info.Volume) {
    docker::VolumeHostPath volume;
    volume.FullHostPath = info.Volume->FullHostPath;
    volume.Path = info.Volume->Path;
    volume.PersistentSharedVolumeUuid = info.PersistentSharedVolumeUuid;
    volume.Name = info.Volume->Name;
    auto directory = docker::ComputeVolumeHostPath(volume, info.MainContainerId);
    if (!directory) {
      log::Printf("[Backup] Failed to compute volume host path: {}", directory.error());
      return Fail(directory.error());
    }
    hostConfig.Mounts.push_back(
        docker::Mount{.Type = "bind", .Source = *directory, .Target = info.Volume->Path});
  }
  hostConfig.NanoCpus = NanoCpusOf(info.CpuLimit);
  hostConfig.Memory = MemoryBytesOf(info.MemoryLimitMiB);

  docker::ContainerConfig config;
  config.Image = image;
  config.Labels = {
      {"io.kestovan.managed", "true"},
      {"io.kestovan.aggregate-logs", "true"},
      {"io.kestovan.container-type", "backup"},
      {"io.kestovan.main-container-id", info.MainContainerId},
      {"io.kestovan.resource-uuid", info.ResourceUuid},
      {"io.kestovan.resource-id", info.ResourceId},
      {"io.kestovan.environment-uuid", info.EnvironmentUuid},
  };
  config.Env = environment;
  config.Cmd = std::vector<std::string>{command};

  docker::PullImageInfo pull;
  pull.ServiceUuid = info.ResourceUuid;
  pull.Image = image;

  auto ran = docker::CreateEphemeralContainer(engine.dockerClient(), engine, info.ContainerId,
                                              info.MainContainerId, pull, config, hostConfig,
                                              metadata::BackupContainerTimeLimit(), stdoutLines);
  if (!ran) return Fail(cmd::MaskSecrets(ran.error(), secrets));
  return {};
}

Result<OutputBackupInfo> VolumeStandardCompressAndUpload(const ContainerInfo& info,
                                                         const VolumeStandardBackupInfo& backup,
                                                         docker::Client& engine) {
  return BackUpWithRecord(info, backup, VolumeBackupImage(), engine);
}

Result<void> VolumeStandardDownloadAndRestore(const ContainerInfo& info,
                                              const VolumeStandardRestoreInfo& restore,
                                              docker::Client& engine) {
  return RestoreWithRecord(info, restore, VolumeBackupImage(), engine);
}

Result<OutputBackupInfo> DatabaseStandardCompressAndUpload(const ContainerInfo& info,
                                                           const DatabaseStandardBackupInfo& backup,
                                                           docker::Client& engine) {
  return BackUpWithRecord(info, backup, DatabaseBackupImage(backup.BackupImage), engine);
}

Result<void> DatabaseStandardDownloadAndRestore(const ContainerInfo& info,
                                                const DatabaseStandardRestoreInfo& restore,
                                                docker::Client& engine) {
  return RestoreWithRecord(info, restore, DatabaseBackupImage(restore.Backup.BackupImage), engine);
}

docker::ResultLineScanner ArchiveInfoLines() {
  static const RE2* const kArchiveName = new RE2("RESULT_ARCHIVE_NAME=(.+)");
  static const RE2* const kSizeBytes = new RE2("RESULT_SIZE_BYTES=(\\d+)");
  std::vector<const RE2*> patterns(2);
  patterns[kArchiveNameLine] = kArchiveName;
  patterns[kSizeBytesLine] = kSizeBytes;
  return docker::ResultLineScanner(std::move(patterns));
}

Result<OutputBackupInfo> getArchiveInfoFromOutput(const docker::ResultLineScanner& lines) {
  auto name = lines.Value(kArchiveNameLine);
  if (!name) return Fail(name.error());
  auto size = lines.Value(kSizeBytesLine);
  if (!size) return Fail(size.error());
  int64_t bytes = 0;
  const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), bytes);
  if (ec != std::errc() || end != size->data() + size->size()) {
    return Failf("invalid backup size {}: value out of range", text::Quote(*size));
  }
  return OutputBackupInfo{bytes, *name};
}

}  // namespace kestovan::backup::backupfunctions
