/*
 * Backs up and restores a micro virtual machine, using Incus for the instance and its snapshots
 * and host scripts for moving the data. A backup settles the snapshot's name and expiry, creates
 * it and passes that name to the script. A restore runs the script between a stop and a start of
 * the instance. A failed step ends the run with its error, except the restore script, whose result
 * is held back until the start has been tried.
 */
#include "internal/backup/backupfunctions/microvm_snapshots.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <string>

#include "internal/backup/backupfunctions/snapshot_scripts.hpp"
#include "internal/base/log.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

constexpr char kFullSnapshot[] = "full";

// "2026-12-14-0930": the local time of `t` to the minute.
std::string Stamp(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The text takes 15 characters and the terminating null, well within the buffer.
  strftime(text, sizeof text, "%Y-%m-%d-%H%M", &local);
  return text;
}

Result<std::unique_ptr<incus::Client>> Connect(const MicrovmConnector& connect) {
  auto client = connect();
  if (!client) return Fail(Wrap("Failed to create Incus client", client.error()));
  return client;
}

}  // namespace

MicrovmConnector DefaultMicrovmConnector() {
  return [] { return incus::NewClient(incus::LoadSettings()); };
}

Result<OutputBackupInfo> MicrovmStandardSnapshotCreateAndSend(
    const MicrovmConnector& connect, std::string_view resourceUuid, std::string_view resourceId,
    float backupRetentionDays, bool isFullSnapshot, const metadata::ResourceLock& machineLock,
    const std::vector<std::string_view>& secrets) {
  // Read once, so that a partial snapshot's name and its expiry count from the same moment.
  const auto now = std::chrono::system_clock::now();
  auto client = Connect(connect);
  if (!client) return Fail(client.error());
  const std::string instance(resourceId);
  // Incus is asked for the base snapshot only when no full backup was requested.
  const bool partial =
      !isFullSnapshot && (*client)->InstanceSnapshotExists(instance, kFullSnapshot);
  std::string name = kFullSnapshot;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
  if (partial) {
    name = Stamp(now);
    // The fraction is cut off, not rounded: 7.9 days become 7, which is 168 hours.
    const auto days = static_cast<int64_t>(std::trunc(backupRetentionDays));
    expiresAt = now + std::chrono::hours(days * 24);
  }
  if (auto snapshot = (*client)->CreateInstanceSnapshot(instance, name, expiresAt); !snapshot) {
    return Fail(snapshot.error());
  }
  auto sent = SendSnapshotWithScript(resourceUuid, resourceId, name, machineLock, secrets);
  // After a failed send the partial snapshot stays. A failed deletion does not change the result,
  // since the archive has already been sent.
  if (sent && partial) (void)(*client)->DeleteInstanceSnapshot(instance, name);
  return sent;
}

Result<void> MicrovmStandardSnapshotDownloadAndRestore(
    const MicrovmConnector& connect, std::string_view resourceUuid, std::string_view containerId,
    std::string_view restoreArchive, bool isForced, const metadata::ResourceLock& machineLock,
    const std::vector<std::string_view>& secrets) {
  auto client = Connect(connect);
  if (!client) return Fail(client.error());
  const std::string instance(containerId);
  if (!isForced && (*client)->IsMicroVMRunning(instance)) {
    log::Printf("[Backup] Microvm instance {} is running: ignore restore", instance);
    // Skipping counts as success; only the log line tells it from a restore that was done.
    return {};
  }
  log::Printf("[Backup] Stop Microvm instance {}", instance);
  // Returning here keeps the script from rewriting storage under an instance that could not be
  // stopped.
  if (auto stopped = (*client)->StopMicroVM(instance); !stopped) return Fail(stopped.error());
  log::Printf("[Backup] Restore ZFS storage for Microvm instance {}", instance);
  auto restored =
      RestoreSnapshotWithScript(resourceUuid, containerId, restoreArchive, machineLock, secrets);
  log::Printf("[Backup] Restart Microvm instance {}", instance);
  if (auto started = (*client)->StartMicroVM(instance); !started) return Fail(started.error());
  return restored;
}

}  // namespace kestovan::backup::backupfunctions
