// internal/workers/instanceworker/clients.hpp
//
// The operations the instance role uses of each client it holds, declared here as this
// module's own interfaces: the container engine, the orchestrator facade, the overlay, the
// SPIRE agent, the log shipper, the statistics exporter, the SSH relay files and the backup
// module. The concrete clients implement them (engine_clients.hpp, host_clients.hpp,
// microvm_clients.hpp, backup_client.hpp); tests put recording clients in their place. Every
// implementation is shared by all the role's tasks and must allow concurrent calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sshrule/sshrule.hpp"
#include "internal/workers/hostservices/host_services.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::instanceworker {

using Service = openapi::ListServicesResponseService;
using Replica = openapi::ListServiceResponseReplica;

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  // Follows the engine's events until `ctx` ends.
  virtual void StartDockerEventListener(const Context& ctx) = 0;
  // Removes every platform container whose main container is neither expected nor in what
  // `alsoKept` returns once the engine's containers are listed, except those a run is working
  // on (their job key is held).
  virtual void StopAndRemoveUnusedContainers(
      const std::vector<std::string>& expectedIds,
      const std::function<std::vector<std::string>()>& alsoKept) = 0;
  virtual void SyncHealthChecksForContainer(const Service& service, const Replica& replica) = 0;
  virtual void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) = 0;
  // Records the service's restart policy for the container (the event listener applies it).
  virtual void SaveRestartPolicy(const std::string& serviceUuid,
                                 const openapi::ServiceDeploymentRestartPolicy& policy,
                                 const std::string& containerId) = 0;
};

class OrchestratorClient {
 public:
  virtual ~OrchestratorClient() = default;
  virtual Result<> StartContainerCron(const Service& service,
                                      const openapi::ServiceDeploymentCronHistory& cron) = 0;
  virtual Result<> TriggerWorkerReady(const std::string& jwt) = 0;
  virtual Result<> UpdateInstanceStatus(const Context& ctx,
                                        const openapi::UpdateInstanceStatusRequest& request) = 0;
};

// The overlay, the SPIRE agent, the log shipper and the statistics exporter, shared with the
// load-balancer role.
using hostservices::SpireClient;
using hostservices::StatsExporter;
using hostservices::VectorClient;
using hostservices::WireguardClient;

// One open SSH access, as the relay files take it.
using SshParams = sshrule::Params;

class SSHRuleClient {
 public:
  virtual ~SSHRuleClient() = default;
  virtual Result<> UpdateInstanceAuthorizedKeys(const std::vector<SshParams>& params) = 0;
  virtual Result<> UpdateMapping(const std::vector<SshParams>& params) = 0;
};

// The backup lists, schedules and forced runs, as the services message drives them.
class BackupClient {
 public:
  virtual ~BackupClient() = default;
  virtual void ResetLists() = 0;
  // The one-off restore of the instance's persistent shared volumes at start.
  virtual void RunInstanceRestoreVolumeOnStart() = 0;
  virtual void ClearDesiredBackupHashes() = 0;
  virtual void AddServiceVolumes(const Service& service, const std::string& containerId,
                                 const std::vector<openapi::ServiceVolumeSchema>& volumes) = 0;
  virtual void AddMicroVM(const Service& service, const std::string& containerId,
                          const openapi::BackupConfiguration& configuration) = 0;
  virtual void UpdatePersistentSharedVolumes() = 0;
  virtual void CleanupAndUpdateCronVolumeBackups() = 0;
  virtual void CleanupAndUpdateCronMicroVMBackups() = 0;
  // Names of the backup and restore containers of every registered volume backup.
  virtual std::vector<std::string> GetBackupContainerIds() = 0;
  // The forced backups and restores the orchestrator has queued for `services`, and (unless
  // the instance is shared) for the instance's own volumes.
  virtual void RunForceBackupsAndRestores(const std::vector<Service>& services,
                                          bool instanceLevel) = 0;
};

}  // namespace kestovan::instanceworker
