// internal/workers/instanceworker/servicehandler/service_handler.hpp
//
// The work on one replica of the instance role. Run brings a "DEPLOYED" replica to running on
// this host: its container on the local engine (or its micro virtual machine), its mesh
// sidecar when the service has links or the replica has ports, its side tasks, git volumes and
// health checks. It is a reconciler: the engine's re-creation decision says whether anything is
// re-created, and the orchestrator hears of the result only when it differs from the replica's
// status in the message (report_decision.hpp). Every failure that ends a run is reported with
// success false; after a failure the next delivery runs the whole sequence again. The start-up
// health checks of a re-created container run the commands the periodic probes run, with
// their placeholders replaced; when the service's variables cannot be read they fail ("Health
// checks failed").
//
// Pause takes a "PAUSED" replica's container down with its side tasks, network and volume
// directory, and reports the result every time (the status cache drops repeats). A micro
// virtual machine replica's machine is stopped first (one that does not exist counts as
// stopped) and kept with its storage; the first failure of the stop and the clean-up is the
// one reported. CronRun starts one cron run: an ordinary container, or a database backup or restore
// reaching its database through the mesh on local port 3333. It starts a run once: an entry shown
// "DONE" is not run again, and a container already standing under the entry's name is never
// re-created by a redelivery (a running one is left to end; an exited one whose end was never
// reported is reported then). The end of a started cron container is reported by the engine
// event listener, a database run's by the backup client; a run that fails to start sends the
// cron end report with success false here.
//
// The caller takes the replica's job key (TakeContainerKey) before it starts the run's task,
// so that a stopping worker counts the run before it begins, and holds it until the run
// returns. Pause and CronRun follow the same rule.
//
// Each consumer declares the operations it uses; the interfaces below are those of this
// module, filled by the engine client (engine_docker_client.hpp), the micro virtual machine
// manager, the backup client and the orchestrator facade. Incus may be null (a host without a
// micro virtual machine manager): a micro virtual machine replica is then reported failed.
// A run creates or starts a micro virtual machine, and a pause stops one, only while it holds
// the machine's run lock (metadata::ResourceLock): one held by a backup or restore, or by the
// host script of one that an earlier worker left running, skips the run or the pause as one in
// progress, as TakeContainerKey does.
// Thread-safe: runs of different containers proceed in parallel on tasks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/workers/replicareport/replica_report.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::servicehandler {

using Service = openapi::ListServicesResponseService;
using Replica = openapi::ListServiceResponseReplica;
using CronEntry = openapi::ServiceDeploymentCronHistory;

// What the engine holds under a container name.
enum class ContainerPresence { kAbsent, kRunning, kExited };

// A health check as it runs in a container: `check` with the placeholders of its command
// replaced, and `shown`, the command as declared, which is what log lines show (the filled
// values may be secrets).
struct RunnableHealthCheck {
  openapi::ServiceHealthCheck check;
  std::vector<std::string> shown;
};

// The outcome of one health-check command run in a container.
struct HealthCheckExec {
  bool passed = false;
  int32_t exitCode = -1;
};

// Whether a run (re)creates its container. When it does not and the check inspected the
// container to decide, `success` is what GetLocalContainerStatus(...).second would say from
// that inspection.
struct RestartCheck {
  bool needed = false;
  std::optional<bool> success{};
};

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  virtual Result<> CleanupContainer(const std::string& containerId, bool cleanVolumes) = 0;
  // Runs the check's command in the container under `ctx`.
  virtual Result<HealthCheckExec> ExecHealthCheckCommand(const Context& ctx,
                                                         const std::string& containerId,
                                                         const RunnableHealthCheck& hc) = 0;
  virtual Result<ContainerPresence> GetContainerPresence(const std::string& containerId) = 0;
  virtual Result<std::string> GetEnvoyIpAddress(const std::string& containerId) = 0;
  // The service's health checks as the container runs them, in the probes as at start-up; an
  // error when the service's variables (its secret ones among them) cannot be read.
  virtual Result<std::vector<RunnableHealthCheck>> HealthChecksToRun(
      const Service& service, const std::string& containerId) = 0;
  // (is running, is success) of the container on the local engine.
  virtual std::pair<bool, bool> GetLocalContainerStatus(const std::string& containerId) = 0;
  virtual Result<RestartCheck> NeedsContainerRestart(const Service& service,
                                                     const std::string& containerId,
                                                     bool freshStart, bool isOutdated) = 0;
  virtual Result<> PullGitVolume(const Service& service, const Replica& replica) = 0;
  // Sends the end report of the cron container `containerId`, as the engine shows it now.
  virtual void ReportCronEnd(const std::string& serviceUuid, const std::string& containerId) = 0;
  virtual Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                                    const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                                    bool freshStart, bool managed,
                                    const std::string& microVMAddr) = 0;
  virtual Result<> RunContainer(const Service& service, const std::string& containerId,
                                bool managed, bool aggregateLogs) = 0;
  virtual Result<> RunPostStartSideTask(const Service& service, const Replica& replica) = 0;
  virtual Result<> RunPreStartSideTask(const Service& service, const Replica& replica) = 0;
  virtual void StopEnvoyProxy(const std::string& containerId) = 0;
  // Ends the container's periodic checks; `cleanState` also drops their probe records.
  virtual void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) = 0;
  // Brings the container's periodic checks in line with the service. `checks`, when given, are
  // what HealthChecksToRun gave for this run (a run that re-created the container has them
  // already); otherwise they are read again.
  virtual void SyncHealthChecksForContainer(
      const Service& service, const Replica& replica,
      std::optional<std::vector<RunnableHealthCheck>> checks) = 0;
};

class IncusClient {
 public:
  virtual ~IncusClient() = default;
  virtual Result<> BindEgressPorts(
      const std::string& containerId,
      const std::vector<openapi::ListServicesResponseServiceLink>& links,
      const std::string& envoyAddress) = 0;
  virtual Result<> CreateMicroVM(const Service& service, const std::string& containerId) = 0;
  virtual Result<std::string> GetMicroVMIPV4Address(const std::string& containerId) = 0;
  virtual Result<bool> NeedsMicroVMRestart(const Service& service, const std::string& containerId,
                                           bool freshStart, bool isOutdated) = 0;
  virtual Result<> StartMicroVM(const std::string& containerId) = 0;
  // A forced stop; nothing for a stopped machine, a not-found error for a missing one.
  virtual Result<> StopMicroVM(const std::string& containerId) = 0;
  virtual Result<> UpdateNetworkAcl(const std::vector<openapi::ServicePortSchema>& ports,
                                    const std::string& sourceAddress,
                                    const std::string& destinationAddress) = 0;
  virtual bool MicroVMExists(const std::string& containerId) = 0;
};

// What a micro virtual machine restore needs to know of its service.
struct MicrovmRestoreInfo {
  std::string ResourceUuid;
  std::string ResourceId;
  std::string EnvironmentUuid;
  std::string WorkspaceUuid;
  std::string RestoreArchive;
  openapi::BackupConfiguration BackupConfiguration;
};

class BackupClient {
 public:
  virtual ~BackupClient() = default;
  // Runs the database backup or restore of a cron entry, which reports its own end.
  virtual Result<> RunDatabaseBackupOrRestoreContainer(const Service& service,
                                                       const CronEntry& cron) = 0;
  // Tells the database run's records that the run ended with `error` before it started
  // (nothing for an entry that is not a database run).
  virtual void NotifyDatabaseBackupOrRestoreDone(const Service& service, const CronEntry& cron,
                                                 const Error& error) = 0;
  virtual Result<> RunMicrovmRestore(const MicrovmRestoreInfo& info, const std::string& containerId,
                                     bool isForced) = 0;
  virtual Result<> RunRestoreVolumePretasks(const Service& service, const Replica& replica) = 0;
  virtual void TriggerDatabaseRestore(const Service& service,
                                      const std::vector<CronEntry>& cronHistory,
                                      bool containerWillRestart) = 0;
};

// The run's reports (replica_report.hpp) and the end report of a cron run that failed to start.
class OrchestratorClient : public replicareport::StatusReports {
 public:
  virtual void DoneContainerCron(const std::string& serviceUuid, const std::string& containerId,
                                 const openapi::UpdateCronHistoryRequest& request,
                                 const orchestrator::Headers& headers) = 0;
};

// The replica's (or cron entry's) job key, or nothing after logging "[SERVICE] Container %s is
// already in progress, skipping" when another run holds it.
std::optional<jobmanager::JobKey> TakeContainerKey(jobmanager::Manager& jobs,
                                                   const std::string& containerId);

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Each is called with the container's job key held by the caller for the whole call.
  virtual void CronRun(const Service& service, const CronEntry& cron) = 0;
  virtual void Pause(const Service& service, const Replica& replica) = 0;
  virtual void Run(const Service& service, const Replica& replica, bool freshStart) = 0;
};

class DefaultServiceHandler : public ServiceHandler {
 public:
  // `incus` may be null. `JobName` is sent as "x-job-name" with every report.
  DefaultServiceHandler(std::shared_ptr<DockerClient> docker, std::shared_ptr<BackupClient> backup,
                        std::shared_ptr<IncusClient> incus,
                        std::shared_ptr<OrchestratorClient> orchestrator, std::string jobName);

  void CronRun(const Service& service, const CronEntry& cron) override;
  void Pause(const Service& service, const Replica& replica) override;
  void Run(const Service& service, const Replica& replica, bool freshStart) override;

 private:
  using Reporter = replicareport::ReplicaReport;

  void runContainer(const Service& service, const Replica& replica, bool freshStart,
                    const Reporter& report);
  void runMicroVM(const Service& service, const Replica& replica, bool freshStart,
                  const Reporter& report);
  // Stops a paused replica's machine, which is kept; a missing machine counts as stopped.
  Result<> stopMicroVM(const std::string& containerId);
  // After a container was (or needed not be) re-created, as `check` decided: report decision,
  // periodic checks, post-start task, database restores, "container_started". `checks` are
  // those the start-up checks of a re-created container ran, nothing otherwise.
  void finishContainerRun(const Service& service, const Replica& replica, const RestartCheck& check,
                          std::optional<std::vector<RunnableHealthCheck>> checks,
                          const Reporter& report);
  // Whether a cron container of an earlier delivery stands under the name: a running one is
  // left to end, an exited one whose end was never reported is reported now.
  bool cronContainerExists(const Service& service, const std::string& containerId);
  // Starts the cron container (or the database run) once its job id is stored; failures are
  // given back with their log line written, for the cron end report.
  Result<> startCronRun(const Service& service, const CronEntry& cron);

  const std::shared_ptr<DockerClient> docker_;
  const std::shared_ptr<BackupClient> backup_;
  const std::shared_ptr<IncusClient> incus_;
  const std::shared_ptr<OrchestratorClient> orchestrator_;
  const std::string jobName_;
};

}  // namespace kestovan::servicehandler
