// internal/backup/run_settings.hpp
//
// What every backup and restore run of a volume or a database derives the same way from its
// backup configuration: whether its compression format runs a container at all, the archive
// and object-store variables of its container, and the headers of its orchestrator reports.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/backup/backupfunctions/environment.hpp"
#include "internal/backup/object_storage.hpp"
#include "internal/backup/orchestrator_client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// Only "zstd" and "targz" run a container; any other format runs nothing.
bool RunsAContainer(std::string_view compressionFormat);

// The archive and object-store variables of a run of `settings` with its resolved `store`.
backupfunctions::ArchiveStoreInfo ArchiveStore(const openapi::BackupConfiguration& settings,
                                               const S3Info& store);

// "x-jwt-token" (the current token) and "x-job-id" = `jobId`, read afresh on every call.
OrchestratorClient::Headers RunHeaders(const std::string& jobId);

}  // namespace kestovan::backup
