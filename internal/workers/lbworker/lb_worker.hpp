// internal/workers/lbworker/lb_worker.hpp
//
// The load-balancer role: runs the proxies of an environment group's load balancer on this
// host. Run opens four subscriptions:
//   "load-balancers/subscribe?environmentGroupUuid=..&instanceUuid=.."
//                                      the initialisation job (SPIRE agent, log shipper,
//                                      report with the WireGuard key, statistics exporter
//                                      ready); the subscription ends
//                                      itself after the first success;
//   "environments/topology/subscribe"  the overlay (role "lb") and the SPIRE agent's servers;
//   "services/load-balancers/subscribe"
//                                      a load-balancer run (lb_run.hpp) per replica placed on
//                                      this host, whatever its desired state, each on a task of
//                                      its own under the replica's container name;
//   "ssh/load-balancers/subscribe"     SSH accesses opened and closed by their duration
//                                      (ssh_sessions.hpp), one task per request, and the
//                                      active ones written to the relay files.
// Unlike the instance role it has no engine listener, no event bus handlers, no backups and
// removes no container.
//
// A container name from the orchestrator is checked as a path component before its run
// starts; a bad one skips its replica with a log line. Stop logs "Stopping lb worker",
// cancels the subscriptions (initialisation, services, SSH, topology) and waits for the runs
// and requests in progress. Thread-safe; the handlers run on their subscriptions' tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/lbworker/clients.hpp"
#include "internal/workers/lbworker/lb_run.hpp"
#include "internal/workers/roleworker/role_worker.hpp"

namespace kestovan::lbworker {

struct Settings {
  std::string EnvironmentGroupUuid;  // --environment-group-uuid
  std::string InstanceUuid;          // --instance-uuid: selects this host's replicas
  bool IsMutu = false;               // --mutu: accepted, not used by this role
  std::string ApiUrl;                // --api-url: where the public addresses are asked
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
  std::shared_ptr<PublicAddresses> publicAddresses;
};

class Worker : public roleworker::RoleWorker {
 public:
  // `now` is the clock of the SSH durations.
  Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient = {},
         jobmanager::Manager& jobs = jobmanager::Default(), std::function<Time()> now = Time::Now);
  ~Worker() override { EndTasks(); }

  const Settings& settings() const { return settings_; }

  // The stream handlers (each on its subscription's task).
  void handleInitLBMessage(const std::string& payload, bool firstEvent);
  void handleServiceMessage(const std::string& payload, bool firstEvent);
  void handleSshMessage(const std::string& payload);
  void handleTopologyMessage(const std::string& payload);

 protected:
  void Start() override;

 private:
  const Settings settings_;
  const Clients clients_;
  const orchestrator::SSEClient sseClient_;
  const std::function<Time()> now_;
  const std::shared_ptr<LbRunner> runner_;
};

// The role's worker for start-up, on the real host: the engine client without a command
// executor, the SPIRE agent, the overlay (without a clean command), the SSH relay files, the
// orchestrator facade, the API server's public addresses, the statistics exporter over the
// engine, and the log shipper of this group and host (its container behind its sidecar, on the
// same engine). Ends the process with status 1 when an identity value is missing.
std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& instanceUuid, const std::string& apiUrl,
                                  bool isMutu);

}  // namespace kestovan::lbworker
