// internal/backup/backupfunctions/snapshot_scripts.hpp
//
// The host scripts that move a micro virtual machine's ZFS snapshots to and from its object
// store (through the machine's rclone remotes, rclone_remotes.hpp). Each argument goes into
// the command line as one single-quoted shell word ('\'' for a quote inside), run through the
// command runner within metadata::BackupScriptTimeLimit() (none by default); a stop of the
// worker leaves them running, and each holds the machine's run lock, handed to it by the
// caller, until it and every program it started have ended (resource_lock.hpp), so that a
// later worker finds the machine busy.
//   ZFS_BACKUP_SCRIPT  <resource uuid> <resource id> <snapshot name>; its whole standard output
//                      is one JSON document {"sizeBytes": <integer>, "archiveName": <text>}.
//   ZFS_RESTORE_SCRIPT <resource uuid> <container id> [<archive>]; without an archive the
//                      script chooses one itself.
// Error texts that embed the scripts' output (standard error, the raw standard output) are
// masked with the caller's secrets, since they are logged and sent in done reports.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backupfunctions/containers.hpp"
#include "internal/base/error.hpp"
#include "internal/metadata/resource_lock.hpp"

namespace kestovan::backup::backupfunctions {

// Runs the backup script on `snapshotName`. Fails with "<error>: <standard error>", or with
// "Failed to unmarshal command result: <decoder error>\nRaw: <output>\n".
Result<OutputBackupInfo> SendSnapshotWithScript(std::string_view resourceUuid,
                                                std::string_view resourceId,
                                                std::string_view snapshotName,
                                                const metadata::ResourceLock& machineLock,
                                                const std::vector<std::string_view>& secrets);

// Runs the restore script. On failure logs "[Backup] Error restoring Microvm instance %s: %s -
// %s" (container id, error, standard error) and returns the error.
Result<void> RestoreSnapshotWithScript(std::string_view resourceUuid, std::string_view containerId,
                                       std::string_view archive,
                                       const metadata::ResourceLock& machineLock,
                                       const std::vector<std::string_view>& secrets);

}  // namespace kestovan::backup::backupfunctions
