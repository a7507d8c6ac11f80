// internal/docker/container/container_hash.hpp
//
// The configuration hash of a container: the structure hash of the service description it
// was created from, without the fields that change while the container stays the same
// (replicas, status, job, counts, dates, cron history, backup settings, ...). RunContainer
// stores it after a successful start in <containerMetadataPathPrefix>/<name>/hash as the
// decimal number and "\n"; NeedsContainerRestart compares it with the description of the
// moment. The file survives restarts of the worker, so the hash is a file format: the same
// description must give the same number in every version.
// The process also keeps the hash of every container it stored one for, so that a file that
// could not be written (a full disk) does not make a healthy container look new at every
// delivery: NeedsContainerRestart falls back on it (restoreContainerHash) and writes the file
// again. Each deletion of the file drops that entry too, which is how entries go with their
// containers (the re-creation decision, the clean-up, the sidecar's stop).
// Container names are checked as path components before a path is built. Thread-safe.
#pragma once

#include <array>
#include <string>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The JSON key paths the configuration hash leaves out.
inline constexpr std::array<const char*, 21> blacklistedFields = {"action",
                                                                  "count",
                                                                  "countMin",
                                                                  "countMax",
                                                                  "constraints",
                                                                  "createdAt",
                                                                  "cronHistory",
                                                                  "databaseBackupConfigurations",
                                                                  "deploymentStrategy",
                                                                  "id",
                                                                  "jobId",
                                                                  "links.replicas",
                                                                  "loadBalancerRules",
                                                                  "replicas",
                                                                  "serviceName",
                                                                  "startedAt",
                                                                  "startedBy",
                                                                  "status",
                                                                  "success",
                                                                  "updatedAt",
                                                                  "volumes.backupConfiguration"};

// The hash of `service` in decimal.
Result<std::string> computeServiceHash(const openapi::ListServicesResponseService& service);

// The hash in the file without surrounding white space; the read error when there is none.
Result<std::string> getContainerHash(const std::string& containerId);
// Logs "[Hash] Setting hash for container %s", keeps `hash` in memory and stores it in the file
// (the memory entry stays when the file cannot be written).
Result<> writeContainerHash(const std::string& containerId, const std::string& hash);
// For a container whose file cannot be read: the hash kept in memory, written to the file again
// after "[Hash] Using the hash kept in memory for container %s" (a failure is only logged);
// empty when there is none (the file was deleted since, or this process never stored one, as
// after a restart).
std::string restoreContainerHash(const std::string& containerId);
// Logs "[Hash] Deleting hash for container %s", drops the memory entry and deletes the file;
// none is no error.
Result<> deleteContainerHash(const std::string& containerId);
// deleteContainerHash for a container that is gone: the same log line and memory entry, and its
// whole directory (the hash and the job id) is removed; none is no error.
Result<> deleteContainerMetadata(const std::string& containerId);

}  // namespace kestovan::docker
