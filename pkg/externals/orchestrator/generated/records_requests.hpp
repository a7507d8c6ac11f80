// pkg/externals/orchestrator/generated/records_requests.hpp
//
// The request and answer records of the REST operations: initialisation status reports, the
// provisioner's claim and held-job list, certificate-job, monitoring and trust-bundle reports,
// secret requests, replica status and health-check reports, cron ends, and the backup and
// restore requests with their answers. Requests are sent by the sending rules of wire_json.hpp
// (optional fields left out when empty, nested records always written); answers are received.
#pragma once

#include "pkg/externals/orchestrator/generated/records_base.hpp"
#include "pkg/externals/orchestrator/generated/records_content.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"
#include "pkg/externals/orchestrator/generated/records_service.hpp"

namespace kestovan::openapi {

// The kind of secret a secret request asks for; empty (and so left out) for the object-storage
// keys of service backups.
using SecretType = std::string;
// These constants are string_view over literals, so they can be compared with or assigned to the
// std::string alias without a conversion helper. The alias itself accepts any text; only use of
// these constants keeps a request to a known kind.
inline constexpr std::string_view kSecretTypeService = "service";
inline constexpr std::string_view kSecretTypeMonitoring = "monitoring";
// Spelled in camel case, unlike the two single-word values before it. Comparison is exact, so a
// differently cased spelling is another value.
inline constexpr std::string_view kSecretTypeInstancePoolPersistentVolumeBackup =
    "instancePoolPersistentVolumeBackup";

// What a backup start request opens.
using BackupType = std::string;
// A value for the From field of StartBackupRequest. That field is required, so a start request
// should have one of these three set; a default-constructed string would be written as an empty
// kind.
inline constexpr std::string_view kBackupTypeVolume = "volume";
inline constexpr std::string_view kBackupTypeDatabase = "database";
inline constexpr std::string_view kBackupTypeMicrovm = "microvm";

// Carried in restore jobs; never compared.
using ErrorCode = std::string;

// ClaimEnvironmentGroupServerInitRequest
#define KESTOVAN_FIELDS_ClaimEnvironmentGroupServerInitRequest(X) \
  X(std::string, JobId, "jobId", kRequired)                       \
  X(std::string, WorkerId, "workerId", kRequired)
// The list above has one row per field: C++ type, member name, JSON key and whether the key is
// required. This line turns the list into the record, so the macro must come first and its suffix
// must match the record name. Both ids are required, so they are written even when empty: the
// sender has to fill them in.
KESTOVAN_RECORD(ClaimEnvironmentGroupServerInitRequest);

// ListEnvironmentGroupServerInitsByWorkerResponse
#define KESTOVAN_FIELDS_ListEnvironmentGroupServerInitsByWorkerResponse(X)                        \
  X(List<EnvironmentGroupServerInit>, EnvironmentGroupServerInits, "environmentGroupServerInits", \
    kRequired)
// The answer does not repeat the worker id, so the caller has to remember which worker it asked
// about. The element type must already be declared here, which is why the record headers are
// included before this point.
KESTOVAN_RECORD(ListEnvironmentGroupServerInitsByWorkerResponse);

// UpdateDnsCertbotJobRequest
#define KESTOVAN_FIELDS_UpdateDnsCertbotJobRequest(X)                        \
  X(std::string, Jwt, "jwt", kRequired)                                      \
  X(std::string, JobId, "jobId", kRequired)                                  \
  X(std::string, JobName, "jobName", kRequired)                              \
  X(std::string, ParentJobId, "parentJobId", kOptional)                      \
  X(std::string, ParentJobName, "parentJobName", kOptional)                  \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)    \
  X(AcmeChallengeInfo, AcmeChallenge, "acmeChallenge", kOptional)            \
  X(openapi::X509Certificate, X509Certificate, "x509Certificate", kOptional) \
  X(std::string, Error, "error", kOptional)
// AcmeChallenge and X509Certificate are nested records, so they are written even when unset,
// although both are marked optional. A failure report with only the required fields and Error
// filled therefore has seven keys: jwt, jobId, jobName, environmentGroupUuid, acmeChallenge,
// x509Certificate and error. The qualifier in openapi::X509Certificate is needed because the
// member of the same name would otherwise hide the type inside the record.
KESTOVAN_RECORD(UpdateDnsCertbotJobRequest);

// UpdateInstanceStatusRequest, the status report of an initialisation job (instance, load balancer,
// environment group server start and stop)
#define KESTOVAN_FIELDS_UpdateInstanceStatusRequest(X)                    \
  X(int32_t, WireguardPublicPort, "wireguardPublicPort", kOptional)       \
  X(int32_t, CpuCores, "cpuCores", kOptional)                             \
  X(int32_t, CpuMhz, "cpuMhz", kOptional)                                 \
  X(int32_t, MemoryGiB, "memoryGiB", kOptional)                           \
  X(int32_t, StorageGiB, "storageGiB", kOptional)                         \
  X(int32_t, Attempts, "attempts", kOptional)                             \
  X(std::string, Jwt, "jwt", kRequired)                                   \
  X(std::string, JobId, "jobId", kRequired)                               \
  X(std::string, JobName, "jobName", kOptional)                           \
  X(std::string, ParentJobId, "parentJobId", kOptional)                   \
  X(std::string, ParentJobName, "parentJobName", kOptional)               \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired) \
  X(std::string, InstanceUuid, "instanceUuid", kOptional)                 \
  X(std::string, PublicIp, "publicIp", kOptional)                         \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)     \
  X(bool, Success, "success", kOptional)                                  \
  X(std::string, Error, "error", kOptional)
// Several kinds of job share this record, so only jwt, jobId and environmentGroupUuid are
// required. A report that fills just those and sets Success to true goes out with four keys; the
// hardware and network fields stay out. The hardware sizes are whole numbers, so a fraction has to
// be rounded before it is stored: 7.5 GiB does not fit MemoryGiB.
KESTOVAN_RECORD(UpdateInstanceStatusRequest);

// UpdateMonitoringStatusRequest
#define KESTOVAN_FIELDS_UpdateMonitoringStatusRequest(X)                  \
  X(openapi::Status, Status, "status", kRequired)                         \
  X(int32_t, Attempts, "attempts", kOptional)                             \
  X(std::string, Jwt, "jwt", kRequired)                                   \
  X(std::string, JobId, "jobId", kRequired)                               \
  X(std::string, JobName, "jobName", kOptional)                           \
  X(std::string, ParentJobId, "parentJobId", kOptional)                   \
  X(std::string, ParentJobName, "parentJobName", kOptional)               \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired) \
  X(bool, Success, "success", kOptional)                                  \
  X(std::string, Error, "error", kOptional)
// Status gives the stage and is required, while Success gives the outcome and is optional, so
// progress can be reported before there is an outcome. The type is written openapi::Status because
// the member Status would otherwise hide the alias within the record.
KESTOVAN_RECORD(UpdateMonitoringStatusRequest);

// UpdateSpireTrustBundleRequest
#define KESTOVAN_FIELDS_UpdateSpireTrustBundleRequest(X)                  \
  X(std::string, JobId, "jobId", kOptional)                               \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired) \
  X(std::string, SpireServerTrustBundle, "spireServerTrustBundle", kRequired)
// The bundle belongs to an environment group, whose id is required. JobId is optional, so a bundle
// can also be reported without naming a job.
KESTOVAN_RECORD(UpdateSpireTrustBundleRequest);

// GetSecretRequest
#define KESTOVAN_FIELDS_GetSecretRequest(X)                     \
  X(openapi::SecretType, SecretType, "secretType", kOptional)   \
  X(StrMapMap, Secrets, "secrets", kRequired)                   \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)     \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired) \
  X(std::string, ServiceUuid, "serviceUuid", kOptional)         \
  X(bool, FromWorkspace, "fromWorkspace", kRequired)
// Secrets is a map of maps and is required, so its key is written even when it holds nothing.
// FromWorkspace is required too, which keeps an explicit false on the wire. ServiceUuid is left
// out when empty, so a request can name just a workspace and an environment.
KESTOVAN_RECORD(GetSecretRequest);

// GetSecretResponse
#define KESTOVAN_FIELDS_GetSecretResponse(X) \
  X(StrMapMap, DecryptedSecrets, "decryptedSecrets", kRequired)
// DecryptedSecrets has the same two-level map type as Secrets in GetSecretRequest, so code that
// walks one can walk the other. The answer repeats none of the request's ids; the caller must keep
// them if it needs them later.
KESTOVAN_RECORD(GetSecretResponse);

// UpdateCronHistoryRequest
#define KESTOVAN_FIELDS_UpdateCronHistoryRequest(X) \
  X(bool, Success, "success", kRequired)            \
  X(std::string, Error, "error", kRequired)
// Error is required here, whereas the other end-of-work reports make it optional. A successful run
// is therefore sent with both keys, success as true and error as an empty string. The record names
// no cron run either, so the caller must identify the run outside this body.
KESTOVAN_RECORD(UpdateCronHistoryRequest);

// UpdateServiceStatusForInstanceContainerRequestHealthCheckStatus
#define KESTOVAN_FIELDS_UpdateServiceStatusForInstanceContainerRequestHealthCheckStatus(X) \
  X(int32_t, ExitCode, "exitCode", kRequired)                                              \
  X(int32_t, Retries, "retries", kRequired)                                                \
  X(int32_t, Attempts, "attempts", kRequired)                                              \
  X(std::string, Name, "name", kRequired)                                                  \
  X(bool, IsTimeout, "isTimeout", kRequired)                                               \
  X(bool, Success, "success", kRequired)
// This must stay above UpdateServiceHealthCheckForInstanceContainerRequest, which nests it. Every
// field is required, so a timed-out check still sends an exitCode, and isTimeout is what marks the
// timeout. It also has Retries, which the otherwise similar ServiceDeploymentInstanceHealthCheck
// lacks, so the two are not interchangeable.
KESTOVAN_RECORD(UpdateServiceStatusForInstanceContainerRequestHealthCheckStatus);

// UpdateServiceHealthCheckForInstanceContainerRequest
#define KESTOVAN_FIELDS_UpdateServiceHealthCheckForInstanceContainerRequest(X)          \
  X(std::string, Jwt, "jwt", kRequired)                                                 \
  X(std::string, JobId, "jobId", kRequired)                                             \
  X(std::string, ContainerId, "containerId", kRequired)                                 \
  X(UpdateServiceStatusForInstanceContainerRequestHealthCheckStatus, HealthCheckStatus, \
    "healthCheckStatus", kOptional)
// HealthCheckStatus is marked optional, but as a nested record it is always written. Leaving it
// unset sends an object of default values, not a missing key, so fill it before every report.
KESTOVAN_RECORD(UpdateServiceHealthCheckForInstanceContainerRequest);

// UpdateServiceStatusForInstanceContainerRequest
#define KESTOVAN_FIELDS_UpdateServiceStatusForInstanceContainerRequest(X) \
  X(int32_t, Attempts, "attempts", kOptional)                             \
  X(std::string, ContainerId, "containerId", kRequired)                   \
  X(bool, Success, "success", kRequired)                                  \
  X(std::string, Error, "error", kOptional)
// Unlike the health-check report, this one has no Jwt or JobId; ContainerId alone ties it to a
// replica. Success is required, so a failed start is sent as an explicit false, with the reason in
// Error when there is one.
KESTOVAN_RECORD(UpdateServiceStatusForInstanceContainerRequest);

// UpdateJobResponse, the answer of several operations; the facade reads nothing from it
#define KESTOVAN_FIELDS_UpdateJobResponse(X) X(bool, Ok, "ok", kRequired)
// Several operations share this record, so a row added here changes the answer of all of them. The
// list is on one line; a second row needs a continuation backslash.
KESTOVAN_RECORD(UpdateJobResponse);

// StartBackupRequest
#define KESTOVAN_FIELDS_StartBackupRequest(X)           \
  X(BackupType, From, "from", kRequired)                \
  X(std::string, ServiceUuid, "serviceUuid", kRequired) \
  X(std::string, BackupUuid, "backupUuid", kRequired)
// From says which kind of thing is backed up and takes a kBackupType constant. The member name
// differs from the alias BackupType, so no namespace qualifier is needed here.
KESTOVAN_RECORD(StartBackupRequest);

// StartBackupResponse
#define KESTOVAN_FIELDS_StartBackupResponse(X) \
  X(std::string, BackupHistoryUuid, "backupHistoryUuid", kRequired)
// Keep this id until the backup ends: DoneBackupRequest requires it, so the start call has to be
// answered before the end can be reported.
KESTOVAN_RECORD(StartBackupResponse);

// DoneBackupRequest
#define KESTOVAN_FIELDS_DoneBackupRequest(X)                        \
  X(std::string, BackupHistoryUuid, "backupHistoryUuid", kRequired) \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)             \
  X(std::string, BackupUuid, "backupUuid", kRequired)               \
  X(bool, Success, "success", kRequired)                            \
  X(std::string, Error, "error", kOptional)                         \
  X(std::string, BackupName, "backupName", kOptional)               \
  X(float, BackupSizeBytes, "backupSizeBytes", kOptional)
// BackupSizeBytes is a float, which holds whole numbers exactly up to 16,777,216 and rounds larger
// ones to 24 significant bits. A size of 5,000,000,001 bytes is stored as 5,000,000,000, since
// neighbouring values there are 512 apart. Treat it as a size to display, not as a checksum.
// BackupName and the size can be left out, for instance when the backup failed.
KESTOVAN_RECORD(DoneBackupRequest);

// StartForceBackupRequest
#define KESTOVAN_FIELDS_StartForceBackupRequest(X) \
  X(std::string, BackupUuid, "backupUuid", kRequired)
KESTOVAN_RECORD(StartForceBackupRequest);

// DoneForceBackupRequest
#define KESTOVAN_FIELDS_DoneForceBackupRequest(X)     \
  X(std::string, BackupUuid, "backupUuid", kRequired) \
  X(bool, Success, "success", kRequired)              \
  X(std::string, Error, "error", kOptional)
// A forced backup is identified by BackupUuid alone. There is no backupHistoryUuid as in
// DoneBackupRequest, so nothing from a start answer has to be kept for this report.
KESTOVAN_RECORD(DoneForceBackupRequest);

// DoneForceRestoreRequest (also the end of a database restore)
#define KESTOVAN_FIELDS_DoneForceRestoreRequest(X)      \
  X(std::string, BackupUuid, "backupUuid", kOptional)   \
  X(std::string, ServiceUuid, "serviceUuid", kRequired) \
  X(bool, Success, "success", kRequired)                \
  X(std::string, Error, "error", kOptional)
// BackupUuid is optional and ServiceUuid required, the reverse emphasis of DoneForceBackupRequest.
// The service is thus the one id that can be relied on in every restore report.
KESTOVAN_RECORD(DoneForceRestoreRequest);

// CreateDatabaseForceRestoreRequest
#define KESTOVAN_FIELDS_CreateDatabaseForceRestoreRequest(X) \
  X(std::string, BackupUuid, "backupUuid", kRequired)        \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)
KESTOVAN_RECORD(CreateDatabaseForceRestoreRequest);

// StartDatabaseRestoreRequest
#define KESTOVAN_FIELDS_StartDatabaseRestoreRequest(X)  \
  X(std::string, BackupUuid, "backupUuid", kRequired)   \
  X(std::string, ServiceUuid, "serviceUuid", kRequired) \
  X(std::string, ContainerId, "containerId", kRequired)
// This has the two ids of CreateDatabaseForceRestoreRequest plus a required ContainerId, so it can
// be sent only once the container is known.
KESTOVAN_RECORD(StartDatabaseRestoreRequest);

// StartRestoreResponse
#define KESTOVAN_FIELDS_StartRestoreResponse(X) \
  X(bool, Ok, "ok", kRequired)                  \
  X(std::string, ArchiveName, "archiveName", kOptional)
// ArchiveName is optional, so the answer may arrive without one. Check that it is not empty before
// using it to find an archive.
KESTOVAN_RECORD(StartRestoreResponse);

// ListForceBackupRequest (the question of every service and micro virtual machine list operation)
#define KESTOVAN_FIELDS_ListForceBackupRequest(X) X(StrList, BackupUuids, "backupUuids", kRequired)
// The list is required, so a caller with no backups still sends the backupUuids key. Because many
// list operations ask with this record, a new field would reach all of them.
KESTOVAN_RECORD(ListForceBackupRequest);

// ListInstanceForceBackupResponse (the answer of the three forced-backup list operations)
#define KESTOVAN_FIELDS_ListInstanceForceBackupResponse(X) \
  X(StrList, BackupUuids, "backupUuids", kRequired)
// It has the same single key as ListForceBackupRequest but is a separate type, so the question and
// the answer can change independently.
KESTOVAN_RECORD(ListInstanceForceBackupResponse);

// ServiceRestoreForce, a forced restore of a volume or database
#define KESTOVAN_FIELDS_ServiceRestoreForce(X)                                               \
  X(openapi::Status, Status, "status", kRequired)                                            \
  X(openapi::ErrorCode, ErrorCode, "errorCode", kOptional)                                   \
  X(std::string, Id, "id", kOptional)                                                        \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)                                      \
  X(std::string, ServiceId, "serviceId", kRequired)                                          \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)                                  \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)                              \
  X(std::string, Uuid, "uuid", kRequired)                                                    \
  X(ServiceVolumeSchema, Volume, "volume", kOptional)                                        \
  X(ServiceDatabaseBackupSchema, DatabaseBackupConfiguration, "databaseBackupConfiguration", \
    kOptional)                                                                               \
  X(std::string, ArchiveName, "archiveName", kRequired)                                      \
  X(Json, DisplayedInfo, "displayedInfo", kOptional)                                         \
  X(bool, Success, "success", kOptional)                                                     \
  X(StrList, Errors, "errors", kOptional)                                                    \
  X(Identity, StartedBy, "startedBy", kRequired)                                             \
  X(Time, CreatedAt, "createdAt", kRequired)                                                 \
  X(Time, StartedAt, "startedAt", kOptional)                                                 \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// Volumes and databases share this record, and no field names the kind. A reader has to tell them
// apart by whether Volume or DatabaseBackupConfiguration has content. StartedAt is optional while
// CreatedAt and UpdatedAt are required, so a restore that has not begun can be described. Failure
// texts come as the list Errors; there is no single Error here.
KESTOVAN_RECORD(ServiceRestoreForce);

// MicrovmRestoreForce, a forced restore of a micro virtual machine
#define KESTOVAN_FIELDS_MicrovmRestoreForce(X)                                           \
  X(openapi::Status, Status, "status", kRequired)                                        \
  X(openapi::ErrorCode, ErrorCode, "errorCode", kOptional)                               \
  X(std::string, Id, "id", kOptional)                                                    \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)                                  \
  X(std::string, ServiceId, "serviceId", kRequired)                                      \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)                              \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)                          \
  X(openapi::BackupConfiguration, BackupConfiguration, "backupConfiguration", kRequired) \
  X(std::string, ArchiveName, "archiveName", kRequired)                                  \
  X(Json, DisplayedInfo, "displayedInfo", kOptional)                                     \
  X(std::string, Error, "error", kOptional)                                              \
  X(bool, Success, "success", kOptional)                                                 \
  X(StrList, Errors, "errors", kOptional)                                                \
  X(Identity, StartedBy, "startedBy", kRequired)                                         \
  X(Time, CreatedAt, "createdAt", kRequired)                                             \
  X(Time, StartedAt, "startedAt", kOptional)                                             \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// In contrast to ServiceRestoreForce, BackupConfiguration is required, there is no Uuid of the
// restore itself, and failure text can come in both Error and Errors. Code that shows the failure
// has to look at both.
KESTOVAN_RECORD(MicrovmRestoreForce);

// InstancePoolPersistentVolumeBackupRestore, a forced restore of a persistent shared volume
#define KESTOVAN_FIELDS_InstancePoolPersistentVolumeBackupRestore(X)   \
  X(openapi::Status, Status, "status", kRequired)                      \
  X(openapi::ErrorCode, ErrorCode, "errorCode", kOptional)             \
  X(std::string, Id, "id", kOptional)                                  \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired)      \
  X(std::string, InstanceUuid, "instanceUuid", kOptional)              \
  X(std::string, BackupUuid, "backupUuid", kOptional)                  \
  X(std::string, ArchiveName, "archiveName", kOptional)                \
  X(Json, DisplayedInfo, "displayedInfo", kOptional)                   \
  X(Json, PersistentSharedVolume, "persistentSharedVolume", kOptional) \
  X(bool, Success, "success", kOptional)                               \
  X(StrList, Errors, "errors", kOptional)                              \
  X(Identity, StartedBy, "startedBy", kRequired)                       \
  X(Time, CreatedAt, "createdAt", kRequired)                           \
  X(Time, StartedAt, "startedAt", kOptional)                           \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// This restore belongs to an instance pool, so InstancePoolUuid replaces the service, workspace
// and environment ids of the other two restore records. ArchiveName is optional here but required
// there, so test it before use. PersistentSharedVolume is plain Json, so its inner keys are not
// checked by this record.
KESTOVAN_RECORD(InstancePoolPersistentVolumeBackupRestore);

// ListPersistentSharedVolumesResponse
#define KESTOVAN_FIELDS_ListPersistentSharedVolumesResponse(X)               \
  X(List<InstancePoolPersistentVolumeBackupSchema>, PersistentSharedVolumes, \
    "persistentSharedVolumes", kRequired)                                    \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired)            \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)              \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)    \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)
// The four ids stand once beside the list, so one answer covers the volumes of a single instance
// pool. Code that handles a volume on its own must take these ids along.
KESTOVAN_RECORD(ListPersistentSharedVolumesResponse);

// StartInstanceBackupRequest
#define KESTOVAN_FIELDS_StartInstanceBackupRequest(X)             \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired) \
  X(std::string, Uuid, "uuid", kRequired)
// Uuid is the id that DoneInstanceBackupRequest sends again at the end, so keep it together with
// the history id from the answer.
KESTOVAN_RECORD(StartInstanceBackupRequest);

// StartInstanceBackupResponse
#define KESTOVAN_FIELDS_StartInstanceBackupResponse(X) \
  X(std::string, BackupHistoryUuid, "backupHistoryUuid", kRequired)
// It has the same shape as StartBackupResponse but belongs to persistent shared volumes. Its id
// goes into the required BackupHistoryUuid of DoneInstanceBackupRequest.
KESTOVAN_RECORD(StartInstanceBackupResponse);

// DoneInstanceBackupRequest
#define KESTOVAN_FIELDS_DoneInstanceBackupRequest(X)                \
  X(std::string, Uuid, "uuid", kRequired)                           \
  X(std::string, BackupHistoryUuid, "backupHistoryUuid", kRequired) \
  X(bool, Success, "success", kRequired)                            \
  X(std::string, Error, "error", kOptional)                         \
  X(std::string, BackupName, "backupName", kOptional)               \
  X(float, BackupSizeBytes, "backupSizeBytes", kOptional)
// This is the counterpart of DoneBackupRequest without a ServiceUuid, and the backup id is sent as
// uuid rather than backupUuid. The same float rounding applies to BackupSizeBytes.
KESTOVAN_RECORD(DoneInstanceBackupRequest);

// DoneInstanceForceBackupRequest (also the end of a forced restore of a persistent shared volume)
#define KESTOVAN_FIELDS_DoneInstanceForceBackupRequest(X) \
  X(std::string, BackupUuid, "backupUuid", kRequired)     \
  X(bool, Success, "success", kRequired)                  \
  X(std::string, Error, "error", kOptional)
// Backups and restores end with the same three fields, and no field says which of the two it was.
// The caller must therefore send it to the right operation.
KESTOVAN_RECORD(DoneInstanceForceBackupRequest);

}  // namespace kestovan::openapi
