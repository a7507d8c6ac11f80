// internal/metadata/time_limits.hpp
//
// How long the worker lets its host commands and backup containers run, and how long its stop
// may take. Each is a whole number of seconds in its variable, read at each call; a value that
// is unset, empty or not such a number gives the default:
//
//   StopTimeLimit                KESTOVAN_STOP_TIMEOUT_SECONDS                  30
//   HostCommandTimeLimit         KESTOVAN_HOST_COMMAND_TIMEOUT_SECONDS         300
//   ProvisionerCommandTimeLimit  KESTOVAN_PROVISIONER_COMMAND_TIMEOUT_SECONDS 1800
//   BackupContainerTimeLimit     KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS       60
//   BackupScriptTimeLimit        KESTOVAN_BACKUP_SCRIPT_TIMEOUT_SECONDS          0
//
// Zero means no limit, which only the backup and restore scripts accept (their default: they
// may rightly run for hours); for the others 0 counts as not a number.
// Reads the process environment; thread-safe as long as nothing changes the environment.
#pragma once

#include <chrono>

namespace kestovan::metadata {

std::chrono::seconds StopTimeLimit();
// The SPIRE launch scripts, the WireGuard and hosts reloads and clean command, the alert-rules
// reload, the file-owner program, `rclone config file`.
std::chrono::seconds HostCommandTimeLimit();
// The provisioner's server launch and stop commands.
std::chrono::seconds ProvisionerCommandTimeLimit();
// A backup or restore container, stopped when it runs longer.
std::chrono::seconds BackupContainerTimeLimit();
// The micro virtual machine backup and restore scripts and the log store's restore script.
std::chrono::seconds BackupScriptTimeLimit();

}  // namespace kestovan::metadata
