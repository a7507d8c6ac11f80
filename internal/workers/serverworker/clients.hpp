// internal/workers/serverworker/clients.hpp
//
// The operations the server role uses of each client it holds, declared as this module's own
// interfaces: the SPIRE server and agent of the group, the orchestrator facade, the Prometheus
// client (alert rules and scrape targets), and the monitoring run's object-storage secret client
// and four other components (metrics store, alert manager, log store, log aggregator). The
// overlay and the statistics exporter are the interfaces shared with the host roles
// (hostservices); the certificate clients are those of the certificate jobs
// (certificate_jobs.hpp). The concrete clients stand behind them through host_clients.hpp;
// tests put recording clients in their place. Every implementation is shared by all the
// role's tasks and must allow concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/workers/hostservices/host_services.hpp"
#include "internal/workers/serverworker/certificate_jobs.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::serverworker {

using hostservices::StatsExporter;
using hostservices::WireguardClient;

class SpireClient {
 public:
  virtual ~SpireClient() = default;
  // One workload entry per host and (SPIFFE id path, service uuid) pair; failures are logged.
  virtual void CreateEntry(const std::vector<std::string>& hosts,
                           const std::map<std::string, std::string>& selectors) = 0;
  virtual Result<> DeleteObsoleteEntries(const std::set<std::string>& validServiceUUIDs) = 0;
  virtual Result<> RunAgent(bool reset) = 0;
  virtual Result<> RunServer() = 0;
  virtual Result<> WriteTrustBundle() = 0;
  // Starts the trust-bundle synchronisation on a task of its own that lives to the process's
  // end; it touches only objects that live as long.
  virtual void StartTrustBundleSync(const std::string& environmentGroupUuid) = 0;
};

// The certificate jobs' report plus the initialisation and monitoring run reports.
class OrchestratorClient : public CertbotJobReports {
 public:
  virtual Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest& request,
      const orchestrator::EnvironmentServerInfo& info) = 0;
  virtual Result<> UpdateMonitoringJobStatus(
      const openapi::UpdateMonitoringStatusRequest& request) = 0;
};

class PrometheusClient {
 public:
  virtual ~PrometheusClient() = default;
  virtual Result<> Run(const openapi::GetTopologyResponse& topology,
                       const std::string& lbServiceId) = 0;
  virtual Result<> RunServicesAlert(const openapi::ListAllServicesResponse& services) = 0;
};

using S3Endpoint = openapi::EnvironmentMonitoringRunS3Endpoint;

// Completes a monitoring run's object-storage settings with the clear secret key.
class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual Result<S3Endpoint> GetS3Info(const Context& ctx, const std::string& workspaceUuid,
                                       const S3Endpoint& s3Endpoint) = 0;
};

// The monitoring components. Each Run renders its configuration and leaves its container
// running it; `isFirstCall` tells that the run comes from the first line its stream delivered.
class MimirClient {
 public:
  virtual ~MimirClient() = default;
  virtual Result<> Run(const S3Endpoint& s3Endpoint, int32_t monitoringRetentionDays,
                       const std::string& monitoringRetentionSize, const std::string& lbServiceId,
                       bool isFirstCall) = 0;
};

class AlertmanagerClient {
 public:
  virtual ~AlertmanagerClient() = default;
  virtual Result<> Run(const std::string& monitoringToken, const std::string& lbServiceId) = 0;
};

class VictoriaLogsClient {
 public:
  virtual ~VictoriaLogsClient() = default;
  virtual Result<> Run(const S3Endpoint& s3Endpoint, int32_t monitoringRetentionDays,
                       const std::string& monitoringRetentionSize, const std::string& lbServiceId,
                       bool isFirstCall) = 0;
};

// The log aggregator (the server side of the log shipping).
class VectorClient {
 public:
  virtual ~VectorClient() = default;
  virtual Result<> RunVectorServer(const S3Endpoint& s3Endpoint, bool isFirstCall) = 0;
};

}  // namespace kestovan::serverworker
