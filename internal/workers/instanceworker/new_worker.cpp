// NewWorker: the instance role on the real host.
#include "internal/backup/client.hpp"
#include "internal/base/log.hpp"
#include "internal/docker/proxy/envoy_proxy_engine.hpp"
#include "internal/workers/hostservices/host_clients.hpp"
#include "internal/workers/instanceworker/backup_client.hpp"
#include "internal/workers/instanceworker/engine_clients.hpp"
#include "internal/workers/instanceworker/host_clients.hpp"
#include "internal/workers/instanceworker/instance_worker.hpp"
#include "internal/workers/instanceworker/microvm_clients.hpp"
#include "internal/workers/instanceworker/servicehandler/facade_orchestrator_client.hpp"
#include "internal/workers/roleworker/required_option.hpp"

namespace kestovan::instanceworker {

// Both options are checked before ConnectMicrovmManager, which can end the process, and before a
// client is made. From there the order follows the dependencies: engine, containers, backup runs,
// host clients, and last the Clients record that the Worker takes over.
std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& instanceUuid, bool isMutu) {
  roleworker::RequireOption(environmentGroupUuid, "environment-group-uuid");
  roleworker::RequireOption(instanceUuid, "instance-uuid");
  // Without a manager (IGNORE_INCUS), micro virtual machine replicas are reported failed and
  // the exporter samples containers only.
  std::shared_ptr<MicrovmManager> microvms = ConnectMicrovmManager();

  // The clients live as long as the process: tasks they start keep using them.
  docker::Client& engine =
      *docker::NewClientWithCommandExecutor(std::make_shared<SudoCommandExecutor>()).release();
  // The EngineClient below is built on the same object that the service handler holds, so the
  // health checker, side-task runner and git runner inside it are made once for both.
  auto containers = std::make_shared<servicehandler::EngineDockerClient>(engine);
  auto& backupOrchestrator = *new backup::FacadeOrchestratorClient();
  auto& databaseContainers = *new backup::EngineDatabaseContainers(engine);
  auto& volumeReports = *new backup::FacadeVolumeReports();
  auto& volumeContainers = *new backup::EngineVolumeContainers(engine);
  // Made ahead of the backup client because the scheduled callback, ScheduledBackups and the
  // instance pool runs below refer to this one object.
  auto& volumeRuns = *new backup::VolumeRuns(backupOrchestrator, volumeReports, volumeContainers,
                                             jobmanager::Default());
  backup::Client::Options backupOptions;
  // The capture refers to the heap object behind volumeRuns, not to the local name, so the
  // callback still works after NewWorker has returned. It must be set before backupOptions is
  // moved into the client below.
  backupOptions.runs.volume = [&volumeRuns](const backup::VolumeBackupList& entry) {
    volumeRuns.runVolumeBackupContainer(entry);
  };
  auto& microvmRuns =
      *new backup::MicrovmRuns(backupOrchestrator, *new backup::FacadeMicrovmOrchestratorClient(),
                               jobmanager::Default(), backup::MicrovmRuns::Options{});
  // The run's result is dropped, so a failed run is not passed on through this callback.
  backupOptions.runs.microvm = [&microvmRuns](const backup::MicrovmBackupList& entry) {
    (void)microvmRuns.runMicrovmBackup(entry);
  };
  // One object serves both as the role's backup client and as the service handler's, so runs asked
  // for by either go through the same run objects.
  auto backup = std::make_shared<ScheduledBackups>(
      *new backup::Client(backupOrchestrator, std::move(backupOptions)),
      *new backup::DatabaseRuns(backupOrchestrator, databaseContainers, jobmanager::Default()),
      volumeRuns, *new backup::InstancePoolRuns(volumeReports, volumeRuns, instanceUuid),
      microvmRuns);
  auto& spire = *new spire::Client(spire::LoadSettings());
  auto& overlay = *new wireguard::Client(wireguard::NewWireguardClient(wireguard::LoadSettings()));
  auto& sshFiles = *new sshrule::SSHRule();
  auto& shipper = *new vector::Client(
      {.EnvironmentGroupUuid = environmentGroupUuid, .InstanceUuid = instanceUuid},
      std::make_shared<docker::ClientProxyEngine>(engine));
  // The statistics exporter and the service handler share microvms, which may be null for both.
  // The service_deployment text becomes the handler's jobName_, given to the reporters it makes.
  Clients clients{
      .docker = std::make_shared<EngineClient>(engine, *containers),
      .orchestrator = std::make_shared<FacadeOrchestratorClient>(),
      .wireguard = std::make_shared<hostservices::Overlay>(overlay),
      .spire = std::make_shared<hostservices::SpireAgent>(spire),
      .vector = std::make_shared<hostservices::LogShipper>(shipper),
      .stats = std::make_shared<hostservices::ProcessStatsExporter>(
          std::make_shared<stats::EngineStatsClient>(engine.dockerClient()), microvms),
      .sshRule = std::make_shared<SshRelayFiles>(sshFiles),
      .backup = backup,
      .serviceHandler = std::make_shared<servicehandler::DefaultServiceHandler>(
          containers, backup, microvms,
          std::make_shared<servicehandler::FacadeOrchestratorClient>(), "service_deployment"),
  };
  return std::make_unique<Worker>(Settings{.EnvironmentGroupUuid = environmentGroupUuid,
                                           .InstanceUuid = instanceUuid,
                                           .IsMutu = isMutu},
                                  std::move(clients));
}

}  // namespace kestovan::instanceworker
