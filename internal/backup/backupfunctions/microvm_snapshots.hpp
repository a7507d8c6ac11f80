// internal/backup/backupfunctions/microvm_snapshots.hpp
//
// A micro virtual machine's backup and restore on its Incus instance: the backup snapshots
// the instance through Incus and sends the snapshot with the host backup script; the restore
// stops the instance, rewrites its storage with the host restore script and starts it again
// (snapshot_scripts.hpp). Each run opens an Incus connection of its own through `connect`;
// one that cannot be opened is the run's error (it never ends the process).
//
// Snapshots: a partial backup is asked for, but only made while the instance has a snapshot
// named "full"; otherwise the run makes (or replaces) "full", which never expires and stays
// for the partial backups after it. A partial snapshot is named by the local time
// ("2026-12-14-0930"), expires after the retention in whole days, and is deleted once sent.
// Stateless; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/backup/backupfunctions/containers.hpp"
#include "internal/base/error.hpp"
#include "internal/incus/client.hpp"
#include "internal/metadata/resource_lock.hpp"

namespace kestovan::backup::backupfunctions {

// Opens the Incus connection of one run.
using MicrovmConnector = std::function<Result<std::unique_ptr<incus::Client>>()>;

// The daemon of the process's settings (incus::LoadSettings).
MicrovmConnector DefaultMicrovmConnector();

// `resourceId` is the Incus instance (the replica's container id). `machineLock` is the
// machine's run lock, which the caller holds and the host script is handed. `secrets` mask
// the scripts' output in error texts.
Result<OutputBackupInfo> MicrovmStandardSnapshotCreateAndSend(
    const MicrovmConnector& connect, std::string_view resourceUuid, std::string_view resourceId,
    float backupRetentionDays, bool isFullSnapshot, const metadata::ResourceLock& machineLock,
    const std::vector<std::string_view>& secrets);

// A running instance is left alone unless `isForced`. A failed script still starts the
// instance again; a failed start is the error then, else the script's.
Result<void> MicrovmStandardSnapshotDownloadAndRestore(
    const MicrovmConnector& connect, std::string_view resourceUuid, std::string_view containerId,
    std::string_view restoreArchive, bool isForced, const metadata::ResourceLock& machineLock,
    const std::vector<std::string_view>& secrets);

}  // namespace kestovan::backup::backupfunctions
