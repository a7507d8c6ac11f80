// pkg/externals/orchestrator/generated/records_content.hpp
//
// What a service deployment holds: the container and micro virtual machine configurations, side
// tasks, files, plain and secret environment variables, volumes with their git source and owner,
// database backups, and the backup configuration shared by volumes, databases, micro virtual
// machines and the persistent shared volumes of an instance pool. Received only. Field types
// and wire rules: records_base.hpp and wire_json.hpp.
#pragma once

#include "pkg/externals/orchestrator/generated/records_base.hpp"

namespace kestovan::openapi {

// ServiceRunVolumeGit, the git source of a volume
#define KESTOVAN_FIELDS_ServiceRunVolumeGit(X)             \
  X(StrMap, EncryptedValues, "encryptedValues", kRequired) \
  X(std::string, SecretUuid, "secretUuid", kRequired)      \
  X(Json, ClearCredentials, "clearCredentials", kRequired) \
  X(std::string, SecretTypeSlug, "secretTypeSlug", kRequired)
// The arguments of X are the type, the member, the wire name and the flag. EncryptedValues stays a
// std::optional map although it is marked required, so absent and empty remain distinct. A //
// comment inside the list would swallow the lines joined to it by backslashes, so notes belong
// outside.
KESTOVAN_RECORD(ServiceRunVolumeGit);

// ServiceRunVolumeOwner
#define KESTOVAN_FIELDS_ServiceRunVolumeOwner(X) \
  X(std::string, UserId, "userId", kRequired)    \
  X(std::string, GroupId, "groupId", kRequired)
// The ids are texts, so an empty id stays distinct from "0", which a number starting at zero could
// not express.
KESTOVAN_RECORD(ServiceRunVolumeOwner);

// BackupConfiguration, shared by volumes, databases, micro virtual machines and persistent shared
// volumes
#define KESTOVAN_FIELDS_BackupConfiguration(X)                                  \
  X(StrMap, EncryptedValues, "encryptedValues", kOptional)                      \
  X(std::string, S3Region, "s3Region", kRequired)                               \
  X(std::string, S3Endpoint, "s3Endpoint", kRequired)                           \
  X(std::string, S3AccessKey, "s3AccessKey", kRequired)                         \
  X(std::string, S3SecretKeyUuid, "s3SecretKeyUuid", kRequired)                 \
  X(std::string, S3BucketName, "s3BucketName", kRequired)                       \
  X(std::string, S3Path, "s3Path", kOptional)                                   \
  X(std::string, RemoteDir, "remoteDir", kOptional)                             \
  X(std::string, RestoreArchiveName, "restoreArchiveName", kOptional)           \
  X(std::string, CronPeriod, "cronPeriod", kOptional)                           \
  X(std::string, FullBackupCronPeriod, "fullBackupCronPeriod", kOptional)       \
  X(std::string, PartialBackupCronPeriod, "partialBackupCronPeriod", kOptional) \
  X(std::string, CompressionFormat, "compressionFormat", kOptional)             \
  X(float, BackupRetentionDays, "backupRetentionDays", kOptional)               \
  X(float, BackupCpuLimit, "backupCpuLimit", kOptional)                         \
  X(float, BackupMemoryLimitMiB, "backupMemoryLimitMiB", kOptional)             \
  X(float, AlertThresholdMinutes, "alertThresholdMinutes", kOptional)
// Stands above the four records that hold it by value, since a member's type must be complete. The
// numbers are 32-bit floats: a received limit of 0.1 does not equal the double 0.1, so compare it
// with 0.1f. A plain float has no state of its own for an absent value.
KESTOVAN_RECORD(BackupConfiguration);

// ServiceVolumeSchema, a volume of the service
#define KESTOVAN_FIELDS_ServiceVolumeSchema(X)                                        \
  X(std::string, ServiceVolumeUuid, "serviceVolumeUuid", kRequired)                   \
  X(std::string, Name, "name", kRequired)                                             \
  X(std::string, Path, "path", kRequired)                                             \
  X(std::string, FullHostPath, "fullHostPath", kOptional)                             \
  X(bool, IsGit, "isGit", kOptional)                                                  \
  X(std::string, GitBranchOrCommit, "gitBranchOrCommit", kOptional)                   \
  X(ServiceRunVolumeGit, GitRepositorySecret, "gitRepositorySecret", kOptional)       \
  X(ServiceRunVolumeOwner, DirectoryOwner, "directoryOwner", kOptional)               \
  X(std::string, DirectoryPerms, "directoryPerms", kOptional)                         \
  X(std::string, SharedVolumeNfsUuid, "sharedVolumeNfsUuid", kOptional)               \
  X(std::string, PersistentSharedVolumeUuid, "persistentSharedVolumeUuid", kOptional) \
  X(openapi::BackupConfiguration, BackupConfiguration, "backupConfiguration", kOptional)
// The openapi:: prefix is needed because the member has the name of its type: inside the record
// the bare name would come to mean the member. Nothing in the declaration ties IsGit to
// GitRepositorySecret or GitBranchOrCommit, so test each before use. DirectoryPerms is a text,
// which keeps the leading zero of a value such as "0755".
KESTOVAN_RECORD(ServiceVolumeSchema);

// ServiceDatabaseBackupSchema, one database backup of the service
#define KESTOVAN_FIELDS_ServiceDatabaseBackupSchema(X)                                   \
  X(StrMap, DatabasePasswordEncryptedValue, "databasePasswordEncryptedValue", kOptional) \
  X(std::string, BackupUuid, "backupUuid", kRequired)                                    \
  X(std::string, BackupName, "backupName", kRequired)                                    \
  X(std::string, DatabaseName, "databaseName", kOptional)                                \
  X(std::string, DatabaseUser, "databaseUser", kOptional)                                \
  X(std::string, DatabasePassword, "databasePassword", kOptional)                        \
  X(std::string, DatabasePasswordSecretUuid, "databasePasswordSecretUuid", kOptional)    \
  X(std::string, BackupImage, "backupImage", kRequired)                                  \
  X(openapi::BackupConfiguration, BackupConfiguration, "backupConfiguration", kOptional) \
  X(Time, NextRunAt, "nextRunAt", kOptional)
// NextRunAt is zero when absent, so a check for a due backup must rule out zero first, or it would
// take the absent time for a past one. The password fields are all optional, and the declaration
// does not make them exclude each other.
KESTOVAN_RECORD(ServiceDatabaseBackupSchema);

// ServiceEnvironmentVariables, a plain environment variable
#define KESTOVAN_FIELDS_ServiceEnvironmentVariables(X) \
  X(std::string, Uuid, "uuid", kRequired)              \
  X(std::string, Key, "key", kRequired)                \
  X(std::string, Value, "value", kRequired)
// Value is a plain std::string, which holds "" as an ordinary value and has no separate state for
// absent.
KESTOVAN_RECORD(ServiceEnvironmentVariables);

// ServiceEnvironmentVariableSecrets, an environment variable whose value is a secret
#define KESTOVAN_FIELDS_ServiceEnvironmentVariableSecrets(X)   \
  X(StrMap, EncryptPublicKeys, "encryptPublicKeys", kOptional) \
  X(StrMap, EncryptedValues, "encryptedValues", kOptional)     \
  X(Time, LastRefreshSecret, "lastRefreshSecret", kRequired)   \
  X(std::string, Key, "key", kRequired)                        \
  X(std::string, SecretUuid, "secretUuid", kRequired)          \
  X(bool, IsShared, "isShared", kOptional)                     \
  X(std::string, EncryptPublicKey, "encryptPublicKey", kOptional)
// EncryptPublicKeys and EncryptPublicKey are two fields, a map and a single text, whose wire names
// differ only in the last letter, so they are easily confused. LastRefreshSecret is a Time, whose
// zero value stands for absent.
KESTOVAN_RECORD(ServiceEnvironmentVariableSecrets);

// ServiceConfigurationDockerSchema, the container configuration of a service or of a side task
#define KESTOVAN_FIELDS_ServiceConfigurationDockerSchema(X)  \
  X(StrMap, EncryptedValues, "encryptedValues", kOptional)   \
  X(std::string, Image, "image", kOptional)                  \
  X(std::string, ImageVersion, "imageVersion", kOptional)    \
  X(bool, IsPrivateRegistry, "isPrivateRegistry", kOptional) \
  X(std::string, Command, "command", kOptional)              \
  X(std::string, Args, "args", kOptional)                    \
  X(std::string, Hostname, "hostname", kOptional)            \
  X(Json, ClearCredentials, "clearCredentials", kOptional)   \
  X(std::string, SecretUuid, "secretUuid", kOptional)
// All nine fields are optional, so Image may be empty and needs a check before use. Command and
// Args are single texts, not lists: splitting them into words is left to the code that uses them.
// Must stand above ServiceSideTask and ServiceConfiguration, which hold it by value.
KESTOVAN_RECORD(ServiceConfigurationDockerSchema);

// ServiceSideTask, a container run beside the service's main container
#define KESTOVAN_FIELDS_ServiceSideTask(X)                         \
  X(std::string, Uuid, "uuid", kRequired)                          \
  X(std::string, Name, "name", kRequired)                          \
  X(ServiceConfigurationDockerSchema, Docker, "docker", kRequired) \
  X(bool, IsLongLived, "isLongLived", kRequired)                   \
  X(bool, IsPreStart, "isPreStart", kRequired)                     \
  X(bool, IsPostStart, "isPostStart", kRequired)                   \
  X(float, CpuLimit, "cpuLimit", kRequired)                        \
  X(float, MemoryLimitMiB, "memoryLimitMiB", kRequired)
// The three bools are independent: the declaration allows IsPreStart and IsPostStart together, or
// neither. Docker is required but its own fields are not, so it can arrive with an empty Image.
// MemoryLimitMiB is exact for whole numbers up to 16777216 (2^24, or 16 TiB); 16777217 is stored
// as 16777216.
KESTOVAN_RECORD(ServiceSideTask);

// ServiceFile, a file written into the container's volume directory and mounted
#define KESTOVAN_FIELDS_ServiceFile(X)          \
  X(std::string, Uuid, "uuid", kRequired)       \
  X(std::string, Content, "content", kRequired) \
  X(std::string, Path, "path", kRequired)       \
  X(std::string, UserId, "userId", kOptional)   \
  X(std::string, GroupId, "groupId", kOptional) \
  X(std::string, Perms, "perms", kOptional)     \
  X(bool, Interpolate, "interpolate", kRequired)
// Content can hold a zero byte, since JSON may escape one, so write it by its size and not as a C
// string. UserId, GroupId and Perms are optional texts: test for empty before converting them.
KESTOVAN_RECORD(ServiceFile);

// ServiceConfigurationMicroVmSchema
#define KESTOVAN_FIELDS_ServiceConfigurationMicroVmSchema(X) \
  X(std::string, Image, "image", kRequired)                  \
  X(openapi::BackupConfiguration, BackupConfiguration, "backupConfiguration", kOptional)
// Image is required here but optional in ServiceConfigurationDockerSchema, so an assumption made
// for one does not carry over to the other. The openapi:: prefix has the same reason as in
// ServiceVolumeSchema.
KESTOVAN_RECORD(ServiceConfigurationMicroVmSchema);

// ServiceConfiguration
#define KESTOVAN_FIELDS_ServiceConfiguration(X)                    \
  X(ServiceConfigurationDockerSchema, Docker, "docker", kOptional) \
  X(ServiceConfigurationMicroVmSchema, Microvm, "microvm", kOptional)
// Both members are plain records, not std::optional, so their types do not show which one was
// received; that has to be judged from their contents, such as an empty Image. The declaration
// also allows both or neither.
KESTOVAN_RECORD(ServiceConfiguration);

// InstancePoolPersistentVolumeBackupSchema, a persistent shared volume of an instance pool
#define KESTOVAN_FIELDS_InstancePoolPersistentVolumeBackupSchema(X) \
  X(std::string, Uuid, "uuid", kRequired)                           \
  X(std::string, Name, "name", kRequired)                           \
  X(openapi::BackupConfiguration, BackupConfiguration, "backupConfiguration", kOptional)
// BackupConfiguration is optional, so a volume can come without one. S3BucketName is marked
// required only within BackupConfiguration and can still be empty here: check it before starting
// work that needs it.
KESTOVAN_RECORD(InstancePoolPersistentVolumeBackupSchema);

}  // namespace kestovan::openapi
