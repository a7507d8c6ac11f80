// internal/backup/object_storage.hpp
//
// The object store of a backup configuration, resolved for one run: the S3 settings of the
// configuration with the secret access key and the archive encryption key that the
// orchestrator's secret store decrypts for it. The containers and host scripts of a backup
// receive them as S3Info (the containers in variables, the scripts through rclone remotes).
// The keys in an S3Info are secrets: never log one or put one on a command line.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/backup/orchestrator_client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// The provider type of an S3-compatible store, for the containers and rclone.
inline constexpr char kS3ProviderOther[] = "Other";

struct S3Info {
  std::string Provider;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;  // cleaned (CleanS3Endpoint)
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string EncryptKey;  // empty when the secret store has none
  std::string Path;
};

// A virtual-hosted endpoint (the host name is the bucket, ".", then the store's host name)
// becomes the store's own endpoint: "https://b1.s3.example.com" with bucket "b1" gives
// "https://s3.example.com". The bucket prefix is removed only where it starts the host name;
// any other endpoint, or an empty bucket, is returned unchanged.
std::string CleanS3Endpoint(std::string_view endpoint, std::string_view bucket);

// The settings of `configuration` with its keys from the secret store. `fromInstance` is set
// for the persistent shared volumes of an instance pool: the request then carries the secret
// type "instancePoolPersistentVolumeBackup" and no service uuid; otherwise `resourceUuid` is
// the service uuid and no type is sent. Fails with "failed to get secrets: <cause>"; an answer
// without the expected fields gives empty keys.
Result<S3Info> GetS3Info(const Context& ctx, OrchestratorClient& orchestrator,
                         std::string_view resourceUuid,
                         const openapi::BackupConfiguration& configuration,
                         std::string_view environmentUuid, std::string_view workspaceUuid,
                         bool fromInstance);

}  // namespace kestovan::backup
