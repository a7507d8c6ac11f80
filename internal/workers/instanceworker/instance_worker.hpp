// internal/workers/instanceworker/instance_worker.hpp
//
// The instance role: runs the replicas the orchestrator places on this host. Run starts the
// engine event listener and four subscriptions:
//   "instances/subscribe"              the initialisation job (SPIRE agent, log shipper,
//                                      report with the WireGuard key, worker ready,
//                                      statistics exporter ready); the
//                                      subscription ends itself after the first success;
//   "services/subscribe"               the whole desired state: a run (or pause, or cron run)
//                                      per container placed here, each on a task of its own
//                                      under the container's job key, then the removal of
//                                      every platform container no longer expected;
//   "ssh/instances/subscribe"          the SSH relay keys and mapping of the open accesses;
//   "environments/topology/subscribe"  the overlay and the SPIRE agent's server information.
// It also connects the container event bus: "container_started" re-syncs the container's
// health checks and reports a cron run as started, "container_stopped" ends its checks; an
// event overtaken by a later one of the same container is skipped.
//
// Container names from the orchestrator are checked as path components before anything is
// done with them; a bad one skips its replica or cron entry with a log line. A message that
// cannot be decoded changes nothing (no container is removed). The volumes of a paused
// replica are not registered for backup: its volume directory is gone, and an empty backup
// must not replace the last good one.
//
// Stop logs "Stopping instance worker", cancels everything and waits for the keyed jobs
// ("Waiting for %d in-progress job(s) to finish"), at most for the stop's time limit. Thread-safe;
// the handlers run on their subscriptions' tasks.
#pragma once

#include <memory>
#include <string>

#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/instanceworker/clients.hpp"
#include "internal/workers/instanceworker/container_event_order.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"
#include "internal/workers/roleworker/role_worker.hpp"

namespace kestovan::instanceworker {

struct Settings {
  std::string EnvironmentGroupUuid;  // --environment-group-uuid
  std::string InstanceUuid;          // --instance-uuid: selects this host's replicas
  bool IsMutu = false;               // --mutu: no persistent shared volumes, no instance backups
};

// Every client the role holds; all must be set.
struct Clients {
  std::shared_ptr<DockerClient> docker;
  std::shared_ptr<OrchestratorClient> orchestrator;
  std::shared_ptr<WireguardClient> wireguard;
  std::shared_ptr<SpireClient> spire;
  std::shared_ptr<VectorClient> vector;
  std::shared_ptr<StatsExporter> stats;
  std::shared_ptr<SSHRuleClient> sshRule;
  std::shared_ptr<BackupClient> backup;
  std::shared_ptr<servicehandler::ServiceHandler> serviceHandler;
};

class Worker : public roleworker::RoleWorker {
 public:
  Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient = {},
         jobmanager::Manager& jobs = jobmanager::Default());
  ~Worker() override { EndTasks(); }

  const Settings& settings() const { return settings_; }

  // The stream handlers (each on its subscription's task).
  void handleInitInstanceMessage(const std::string& payload, bool firstEvent);
  void handleServiceMessage(const std::string& payload, bool firstEvent);
  void handleSshMessage(const std::string& payload);
  void handleTopologyMessage(const std::string& payload);

 protected:
  void Start() override;

 private:
  // Starts `run` on a task of its own under the container's job key; a busy container is
  // skipped (logged by TakeContainerKey).
  void startKeyed(const std::string& what, const std::string& containerId,
                  std::function<void()> run);
  void subscribeToContainerEvents();

  const Settings settings_;
  const Clients clients_;
  const orchestrator::SSEClient sseClient_;
  const std::shared_ptr<ContainerEventOrder> eventOrder_ = std::make_shared<ContainerEventOrder>();
};

// The role's worker for start-up, on the real host: the engine client with `sudo` as its
// command executor, the orchestrator facade, the host services, the micro virtual machine
// manager (microvm_clients.hpp) and the backup runs. Ends the process with status 1 when an
// identity value is missing or a client cannot be created.
std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& instanceUuid, bool isMutu);

}  // namespace kestovan::instanceworker
