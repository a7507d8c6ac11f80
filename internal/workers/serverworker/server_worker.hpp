// internal/workers/serverworker/server_worker.hpp
//
// The server role: runs on an environment group's server. Run opens five subscriptions,
//   "environments/subscribe"           the group's initialisation (SPIRE server, trust bundle,
//                                      SPIRE agent, the report with the WireGuard key); the
//                                      subscription ends itself after the first success;
//   "environments/topology/subscribe"  the load-balancer and log-shipper workload entries, the
//                                      overlay (role "server") and Prometheus's targets;
//   "services/all/subscribe"           the services' workload entries and their alert rules;
//   "environments/certbot/subscribe"   certificate jobs (certificate_jobs.hpp);
//   "environments/monitoring/subscribe" the monitoring run (monitoring_run.hpp), left after
//                                      its first success,
// and starts the SPIRE server's trust-bundle synchronisation, which lives to the process's end.
//
// An initialisation acts on desired state "DEPLOYED" with status "IN_PROGRESS" or "DONE",
// under the group uuid's job key. A failed SPIRE server or agent step is reported on the job;
// a trust bundle that cannot be written is only logged; an empty WireGuard public key is
// reported as a failure ("empty WireGuard public key"). Every failure leaves the subscription
// open, so the next delivery retries. A success readies the statistics exporter. The
// topology handler keeps each decoded topology for the monitoring run's Prometheus. Failures
// of the topology and services handlers (overlay, Prometheus) are only logged.
// Stop logs "Stopping server worker", cancels the subscriptions and waits for the jobs in
// progress (initialisation, topology, certificates, monitoring run).
// Thread-safe; the handlers run on their subscriptions' tasks.
#pragma once

#include <memory>
#include <string>

#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/roleworker/role_worker.hpp"
#include "internal/workers/serverworker/certificate_jobs.hpp"
#include "internal/workers/serverworker/clients.hpp"
#include "internal/workers/serverworker/monitoring_run.hpp"

namespace kestovan::serverworker {

struct Settings {
  std::string EnvironmentGroupUuid;  // --environment-group-uuid
  std::string WorkspaceUuid;         // left empty by this role
  bool IsMutu = false;               // --mutu: accepted, not used by this role
  std::string ApiUrl;                // --api-url
};

// Every client the role holds; all must be set.
struct Clients {
  std::shared_ptr<OrchestratorClient> orchestrator;
  std::shared_ptr<WireguardClient> wireguard;
  std::shared_ptr<SpireClient> spire;
  std::shared_ptr<PrometheusClient> prometheus;
  std::shared_ptr<CertbotClient> certbotDns;
  std::shared_ptr<CertbotClient> certbotHttp;
  std::shared_ptr<MimirClient> mimir;
  std::shared_ptr<AlertmanagerClient> alertmanager;
  std::shared_ptr<VictoriaLogsClient> victoriaLogs;
  std::shared_ptr<VectorClient> vector;
  std::shared_ptr<S3Client> s3;
  std::shared_ptr<StatsExporter> stats;
};

class Worker : public roleworker::RoleWorker {
 public:
  Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient = {},
         jobmanager::Manager& jobs = jobmanager::Default());
  ~Worker() override { EndTasks(); }

  const Settings& settings() const { return settings_; }

  // The stream handlers (each on its subscription's task).
  void handleEnvironmentInitMessage(const std::string& line);
  void handleServiceMessage(const std::string& line);
  void handleTopologyMessage(const std::string& line);
  void handleMonitoringInitMessage(const std::string& line, bool isFirstCall);

 protected:
  void Start() override;

 private:
  // Sends a failure report on the initialisation job; a failed send is logged.
  void reportInitFailure(const openapi::GetEnvironmentGroupServerInitResponse& message,
                         const orchestrator::EnvironmentServerInfo& info);

  const Settings settings_;
  const Clients clients_;
  const orchestrator::SSEClient sseClient_;
  CertificateJobs certificateJobs_;
  MonitoringRun monitoringRun_;
};

// The role's worker for start-up, on the real host: the SPIRE server and agent, the overlay,
// the orchestrator facade, the two certificate clients, the statistics exporter over the
// container engine, and the monitoring components. Ends the process with status 1 when an identity
// value is missing or a certificate client cannot be made.
std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& apiUrl, bool isMutu);

}  // namespace kestovan::serverworker
