// internal/orchestrator/client.hpp
//
// The facade through which the worker talks to the orchestrator's REST interface: one method
// per operation. Each method builds a fresh APIClient with GetOrchestratorClient (the identity
// headers always, even when empty), adds the extra headers the operation needs, sometimes
// fills or merges fields, sends, and returns the error (and the answer where callers need it).
//
// Contexts: the methods marked "own" send on a context that never ends, whatever the caller
// holds, so that a report is not lost to a stopping caller; every call is still bounded by the
// process-wide request time limit (http::RequestTimeLimit()). The others follow the caller's
// context. No method retries; only those that say so log.
//
// Stateless apart from the process-wide status cache (UpdateOrchestratorStatusIfNeeded);
// any number of tasks may use one Client, or several, at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/api_client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::orchestrator {

// Extra request headers by the callers' names ("x-jwt-token", "x-job-id", "x-job-name").
using Headers = std::map<std::string, std::string>;

// A new REST client for the orchestrator URL recorded at start: its scheme and host, and the
// headers X-Instance-Uuid, X-Environment-Group-Uuid and X-Signature with `headers` laid over
// them. Fails when the URL has no "://" (nothing can be sent then).
Result<std::unique_ptr<openapi::APIClient>> GetOrchestratorClient(const Headers& headers = {});

// The outcome of starting an environment group server, merged into its status report.
struct EnvironmentServerInfo {
  std::string WireguardPublicKey;
  std::string WireguardIp;
  int32_t WireguardPublicPort = 0;
  bool Success = false;
  std::string Error;
};

class Client {
 public:
  // Initialisation, status, secrets, SSH and cron. "x-jwt-token" comes from the token store
  // (store), the request's Jwt (request) or the argument (jwt) as noted; a request or argument
  // token that a header cannot carry is replaced there by the stored one (TokenToSend).
  Result<> ClaimEnvironmentGroupServerInit(
      const openapi::ClaimEnvironmentGroupServerInitRequest& request) const;  // own, store
  // The server jobs held by `workerId` (own, store); on failure no job.
  Result<std::vector<openapi::EnvironmentGroupServerInit>> ListEnvironmentGroupServerInitsByWorker(
      std::string_view workerId) const;
  Result<> UpdateDnsCertbotJob(const Context& ctx,
                               const openapi::UpdateDnsCertbotJobRequest& request) const;  // own
  // Merges the server's outcome into the report (own, request): a WireguardIp replaces
  // PublicIp, a positive port replaces the port; an Error wins (Success false), else a
  // WireguardPublicKey is copied with Success true; result.Success is not consulted.
  Result<> UpdateEnvironmentGroupServerInitStatus(openapi::UpdateInstanceStatusRequest request,
                                                  const EnvironmentServerInfo& result) const;
  Result<> UpdateEnvironmentDeleteStatus(
      const openapi::UpdateInstanceStatusRequest& request) const;  // own, request
  Result<> UpdateMonitoringJobStatus(
      const openapi::UpdateMonitoringStatusRequest& request) const;  // own
  Result<> UpdateSpireTrustBundle(
      const openapi::UpdateSpireTrustBundleRequest& request) const;  // own
  // Own. Reads INSTANCE_CPU_CORES, INSTANCE_CPU_MHZ, INSTANCE_MEMORY_GB and
  // INSTANCE_STORAGE_GB at every call; each one that parses replaces its field, each one that
  // does not (unset included) is logged and leaves the caller's value. Failures are logged.
  Result<> UpdateInstanceStatus(const Context& ctx,
                                openapi::UpdateInstanceStatusRequest request) const;
  Result<> UpdateLoadBalancerInstanceInitStatus(
      const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) const;
  Result<openapi::GetSecretResponse> GetSecret(const Context& ctx,
                                               const openapi::GetSecretRequest& request) const;
  Result<> TriggerWorkerReady(std::string_view jwt) const;  // own, jwt
  // Own, store, and "x-job-id" from the container's job-id file. An entry without container
  // sends nothing and succeeds.
  Result<> StartContainerCron(const openapi::ListServicesResponseService& service,
                              const openapi::ServiceDeploymentCronHistory& cronHistory) const;
  Result<> DoneContainerCron(std::string_view serviceUuid, std::string_view containerId,
                             const openapi::UpdateCronHistoryRequest& request,
                             const Headers& headers) const;  // own
  Result<> UpdateServiceHealthCheck(
      const Context& ctx,
      const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
      const Headers& headers) const;
  Result<> UpdateServiceStatus(
      const Context& ctx, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
      const Headers& headers) const;
  // Own, jwt; failures are logged.
  Result<> OpenSsh(std::string_view jwt, std::string_view serviceUuid, std::string_view containerId,
                   std::string_view serviceSshUuid) const;
  Result<> CloseSsh(std::string_view jwt, std::string_view serviceUuid,
                    std::string_view containerId, std::string_view serviceSshUuid) const;

  // Reports a container's state unless the same report (job id, success, desired state) was
  // already delivered; see status.cpp. Own context; failures are logged, never returned.
  void UpdateOrchestratorStatusIfNeeded(std::string_view jobId, std::string_view containerName,
                                        bool success, std::string_view desiredState,
                                        std::string_view errorMessage,
                                        const Headers& headers) const;

  // Backups and restores. `headers` are the caller's ("x-jwt-token", "x-job-id").
  Result<openapi::StartBackupResponse> StartServiceBackup(
      const Context& ctx, const openapi::StartBackupRequest& request,
      const Headers& headers) const;  // own
  Result<> DoneServiceBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                             const Headers& headers) const;
  Result<openapi::ListInstanceForceBackupResponse> ListForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& request) const;
  Result<> StartForceBackup(const Context& ctx, const openapi::StartForceBackupRequest& request,
                            const Headers& headers) const;
  Result<> DoneForceBackup(const Context& ctx, const openapi::DoneForceBackupRequest& request,
                           const Headers& headers) const;
  Result<std::vector<openapi::ServiceRestoreForce>> ListForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& request) const;
  Result<> DoneForceRestore(const Context& ctx, const openapi::DoneForceRestoreRequest& request,
                            const Headers& headers) const;
  Result<> CreateDatabaseRestore(const Context& ctx,
                                 const openapi::CreateDatabaseForceRestoreRequest& request,
                                 const Headers& headers) const;
  Result<openapi::StartRestoreResponse> StartDatabaseRestore(
      const Context& ctx, const openapi::StartDatabaseRestoreRequest& request,
      const Headers& headers) const;
  Result<> DoneDatabaseRestore(const Context& ctx, const openapi::DoneForceRestoreRequest& request,
                               const Headers& headers) const;
  Result<openapi::StartBackupResponse> StartMicrovmBackup(
      const Context& ctx, const openapi::StartBackupRequest& request,
      const Headers& headers) const;  // own
  Result<> DoneMicrovmBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                             const Headers& headers) const;
  Result<openapi::ListInstanceForceBackupResponse> ListMicrovmForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& request) const;
  Result<> StartMicrovmForceBackup(const Context& ctx,
                                   const openapi::StartForceBackupRequest& request,
                                   const Headers& headers) const;
  Result<> DoneMicrovmForceBackup(const Context& ctx,
                                  const openapi::DoneForceBackupRequest& request,
                                  const Headers& headers) const;
  Result<std::vector<openapi::MicrovmRestoreForce>> ListMicrovmForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& request) const;
  Result<> StartMicrovmForceRestore(const Context& ctx,
                                    const openapi::StartForceBackupRequest& request,
                                    const Headers& headers) const;
  Result<> DoneMicrovmForceRestore(const Context& ctx,
                                   const openapi::DoneForceRestoreRequest& request,
                                   const Headers& headers) const;
  Result<openapi::StartInstanceBackupResponse> StartInstanceBackup(
      const Context& ctx, const openapi::StartInstanceBackupRequest& request,
      const Headers& headers) const;
  Result<> DoneInstanceBackup(const Context& ctx, const openapi::DoneInstanceBackupRequest& request,
                              const Headers& headers) const;
  Result<openapi::ListInstanceForceBackupResponse> ListInstanceForceBackup(
      const Context& ctx) const;
  Result<> StartInstanceForceBackup(const Context& ctx) const;
  Result<> DoneInstanceForceBackup(const Context& ctx,
                                   const openapi::DoneInstanceForceBackupRequest& request) const;
  Result<std::vector<openapi::InstancePoolPersistentVolumeBackupRestore>> ListInstanceForceRestore(
      const Context& ctx) const;
  Result<> DoneInstanceForceRestore(const Context& ctx,
                                    const openapi::DoneInstanceForceBackupRequest& request) const;
  Result<openapi::ListPersistentSharedVolumesResponse> ListPersistentSharedVolumes(
      const Context& ctx) const;
};

}  // namespace kestovan::orchestrator
