/*
 * Maps a backup configuration and its resolved store to what a run needs, holding no state of its
 * own.
 */
#include "internal/backup/run_settings.hpp"

#include "internal/backup/database_runs.hpp"
#include "internal/orchestrator/identity.hpp"

namespace kestovan::backup {

bool RunsAContainer(std::string_view compressionFormat) {
  // The match is exact, so an empty format or "ZSTD" runs nothing.
  return compressionFormat == "zstd" || compressionFormat == "targz";
}

backupfunctions::ArchiveStoreInfo ArchiveStore(const openapi::BackupConfiguration& settings,
                                               const S3Info& store) {
  // The retention passes through ArchiveRetentionDays; the other fields are taken over unchanged,
  // secrets included.
  return {.CompressionFormat = settings.CompressionFormat,
          .ArchiveRetentionDays = ArchiveRetentionDays(settings.BackupRetentionDays),
          .EncryptKey = store.EncryptKey,
          .S3Provider = store.Provider,
          .S3Region = store.Region,
          .S3Endpoint = store.Endpoint,
          .S3AccessKeyID = store.AccessKeyID,
          .S3SecretAccessKey = store.SecretAccessKey,
          .S3Bucket = store.Bucket,
          .S3Path = store.Path};
}

OrchestratorClient::Headers RunHeaders(const std::string& jobId) {
  // A header set kept across a long run would keep its old token, so build one for each report.
  return {{"x-jwt-token", orchestrator::GetJWT()}, {"x-job-id", jobId}};
}

}  // namespace kestovan::backup
