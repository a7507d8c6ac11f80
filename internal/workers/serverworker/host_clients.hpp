// internal/workers/serverworker/host_clients.hpp
//
// The server role's clients on the real host, each behind this module's interface: the SPIRE
// server and agent (spire::Client), the orchestrator facade, and the monitoring components
// (internal/monitoring). SpireServer holds its
// spire::Client by reference: the client must outlive it and the synchronisation task it starts
// (NewWorker makes it for the life of the process). Thread-safety is the clients'.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/monitoring/alertmanager/alertmanager.hpp"
#include "internal/monitoring/mimir/mimir.hpp"
#include "internal/monitoring/monitorings3/monitorings3.hpp"
#include "internal/monitoring/prometheus/prometheus.hpp"
#include "internal/monitoring/vector/vector.hpp"
#include "internal/monitoring/victorialogs/victorialogs.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/spire/spire.hpp"
#include "internal/workers/serverworker/clients.hpp"

namespace kestovan::serverworker {

// The facade for the role's reports and for the trust-bundle synchronisation.
class FacadeOrchestratorClient final : public OrchestratorClient, public spire::OrchestratorClient {
 public:
  // Unlike the other reports of the role, this one carries the caller's context through to the
  // facade.
  Result<> UpdateDnsCertbotJob(const Context& ctx,
                               const openapi::UpdateDnsCertbotJobRequest& request) override;
  Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest& request,
      const orchestrator::EnvironmentServerInfo& info) override;
  Result<> UpdateMonitoringJobStatus(
      const openapi::UpdateMonitoringStatusRequest& request) override;
  // Comes from the spire interface, not the role's own, so that one object can serve both as the
  // role's reporter and as the target of SpireServer's synchronisation.
  Result<> UpdateSpireTrustBundle(const Context& ctx,
                                  const openapi::UpdateSpireTrustBundleRequest& body) override;

 private:
  // Held by value and without a lock here, so concurrent reports from several tasks meet inside
  // the facade itself.
  orchestrator::Client facade_;
};

// Puts a spire::Client behind the role's interface. Every method but StartTrustBundleSync runs in
// the caller's thread and returns when the client does.
class SpireServer final : public SpireClient {
 public:
  // The synchronisation pushes the bundle through `orchestrator`.
  SpireServer(spire::Client& client, std::shared_ptr<spire::OrchestratorClient> orchestrator)
      : client_(client), orchestrator_(std::move(orchestrator)) {}

  void CreateEntry(const std::vector<std::string>& hosts,
                   const std::map<std::string, std::string>& selectors) override {
    // There is no result to pass on, so a caller cannot tell from this call whether the entries
    // were made.
    client_.CreateEntry(hosts, selectors);
  }
  Result<> DeleteObsoleteEntries(const std::set<std::string>& validServiceUUIDs) override {
    // The set names the services to keep, not those to remove, so an incomplete set puts entries
    // still in use at risk.
    return client_.DeleteObsoleteEntries(validServiceUUIDs);
  }
  Result<> RunAgent(bool reset) override { return client_.RunAgent(reset); }
  Result<> RunServer() override { return client_.RunServer(); }
  Result<> WriteTrustBundle() override { return client_.WriteTrustBundle(); }
  void StartTrustBundleSync(const std::string& environmentGroupUuid) override;

 private:
  // Not owned. The synchronisation task uses the same object directly, even after this adapter is
  // gone.
  spire::Client& client_;
  // Shared because the synchronisation task takes its own copy: the facade lives until both this
  // adapter and the task have let go of it.
  const std::shared_ptr<spire::OrchestratorClient> orchestrator_;
};

// Owns its secret client by value. MonitoringRun calls it once per run, before any component
// starts, since the storage settings need the secret key first.
class ObjectStorageSecrets final : public S3Client {
 public:
  explicit ObjectStorageSecrets(monitorings3::Client client) : client_(std::move(client)) {}
  Result<S3Endpoint> GetS3Info(const Context& ctx, const std::string& workspaceUuid,
                               const S3Endpoint& s3Endpoint) override {
    // The completed settings come back as a new value; the delivered ones are taken by const
    // reference and stay as they were.
    return client_.GetS3Info(ctx, workspaceUuid, s3Endpoint);
  }

 private:
  // Being const, it allows only const calls, so GetS3Info must stay a const member of the client.
  const monitorings3::Client client_;
};

// Runs the metrics store of a monitoring run. The arguments go through in the interface's order,
// which matters because the size and the service id are both strings and a swap would still
// compile.
class MetricsStore final : public MimirClient {
 public:
  // The pointer must not be null: Run dereferences it without a check. The same holds for the
  // other adapters here that take a unique_ptr.
  explicit MetricsStore(std::unique_ptr<mimir::Client> client) : client_(std::move(client)) {}
  Result<> Run(const S3Endpoint& s3Endpoint, int32_t monitoringRetentionDays,
               const std::string& monitoringRetentionSize, const std::string& lbServiceId,
               bool isFirstCall) override {
    return client_->Run(s3Endpoint, monitoringRetentionDays, monitoringRetentionSize, lbServiceId,
                        isFirstCall);
  }

 private:
  // The const applies to the pointer, not to the client, so Run may be non-const. It also makes
  // the adapter impossible to move.
  const std::unique_ptr<mimir::Client> client_;
};

// The group's Prometheus behind the role's interface.
class HostPrometheus final : public PrometheusClient {
 public:
  explicit HostPrometheus(std::unique_ptr<prometheus::Client> client)
      : client_(std::move(client)) {}
  Result<> Run(const openapi::GetTopologyResponse& topology,
               const std::string& lbServiceId) override {
    return client_->Run(topology, lbServiceId);
  }
  // Separate from Run: a monitoring run calls only Run, so refreshing the service alerts is up to
  // another caller.
  Result<> RunServicesAlert(const openapi::ListAllServicesResponse& services) override {
    return client_->RunServicesAlert(services);
  }

 private:
  const std::unique_ptr<prometheus::Client> client_;
};

// Takes the run's monitoring token and no storage settings, so unlike the stores it does not
// depend on the secret key itself.
class AlertManager final : public AlertmanagerClient {
 public:
  explicit AlertManager(std::unique_ptr<alertmanager::Client> client)
      : client_(std::move(client)) {}
  Result<> Run(const std::string& monitoringToken, const std::string& lbServiceId) override {
    return client_->Run(monitoringToken, lbServiceId);
  }

 private:
  const std::unique_ptr<alertmanager::Client> client_;
};

// Has the same Run signature as MetricsStore but a different base, so passing one in place of the
// other in MonitoringClients does not compile.
class LogStore final : public VictoriaLogsClient {
 public:
  explicit LogStore(std::unique_ptr<victorialogs::Client> client) : client_(std::move(client)) {}
  Result<> Run(const S3Endpoint& s3Endpoint, int32_t monitoringRetentionDays,
               const std::string& monitoringRetentionSize, const std::string& lbServiceId,
               bool isFirstCall) override {
    return client_->Run(s3Endpoint, monitoringRetentionDays, monitoringRetentionSize, lbServiceId,
                        isFirstCall);
  }

 private:
  const std::unique_ptr<victorialogs::Client> client_;
};

// Gets the storage settings but no retention and no load-balancer id, which the two stores do
// receive.
class LogAggregator final : public VectorClient {
 public:
  explicit LogAggregator(std::unique_ptr<vector::Client> client) : client_(std::move(client)) {}
  Result<> RunVectorServer(const S3Endpoint& s3Endpoint, bool isFirstCall) override {
    return client_->RunVectorServer(s3Endpoint, isFirstCall);
  }

 private:
  const std::unique_ptr<vector::Client> client_;
};

}  // namespace kestovan::serverworker
