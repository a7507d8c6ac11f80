// internal/workers/serverworker/monitoring_run.hpp
//
// The server role's monitoring run: the handler of "environments/monitoring/subscribe". A
// delivered run whose object storage has an endpoint takes the job key "monitoring-run"
// (a run already going refuses it), completes the storage settings with their secret key, then
// runs the five server-side components at once, one task each, and waits for all of them:
//   metrics store   Run (storage, retention days and size, "load-balancer", isFirstCall)
//   Prometheus      Run (the last topology the role decoded, "load-balancer")
//   alert manager   Run (the run's monitoring token, "load-balancer")
//   log store       Run (storage, retention days and size, "load-balancer", isFirstCall)
//   log aggregator  RunVectorServer (storage, isFirstCall)
// A failing component logs its own failure; the others still run to their end, no report is
// sent, and the subscription stays open, so the next delivery runs all five again. When all
// succeed the run is reported "DONE" and the subscription is left (`stopListening`). Only
// the success is reported; every failure is logged. The monitoring token and the storage
// settings are never logged (an undecodable message is logged through the payload redaction).
//
// Thread-safe: the handler runs on its subscription's task, KeepTopology on the topology's.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "internal/jobmanager/manager.hpp"
#include "internal/workers/serverworker/clients.hpp"

namespace kestovan::serverworker {

inline constexpr char kMonitoringRunKey[] = "monitoring-run";
// The load-balancer service the server's monitoring components admit.
inline constexpr char kLoadBalancerServiceId[] = "load-balancer";

// The clients of one run; all must outlive the MonitoringRun.
struct MonitoringClients {
  S3Client& s3;
  MimirClient& mimir;
  PrometheusClient& prometheus;
  AlertmanagerClient& alertmanager;
  VictoriaLogsClient& victoriaLogs;
  VectorClient& vector;
};

class MonitoringRun {
 public:
  // `stopListening` cancels the monitoring subscription.
  MonitoringRun(MonitoringClients clients, OrchestratorClient& orchestrator,
                jobmanager::Manager& jobs, std::function<void()> stopListening);

  // The stream handler.
  void handleMonitoringInitMessage(const std::string& line, bool isFirstCall);

  // Keeps `topology` for Prometheus's next run (the scrape targets come from it).
  void KeepTopology(const openapi::GetTopologyResponse& topology);

 private:
  // Runs the five components; false when any failed.
  bool runComponents(const openapi::GetMonitoringRunResponseJob& job, const S3Endpoint& s3,
                     bool isFirstCall);
  openapi::GetTopologyResponse lastTopology();

  const MonitoringClients clients_;
  OrchestratorClient& orchestrator_;
  jobmanager::Manager& jobs_;
  const std::function<void()> stopListening_;

  std::mutex topologyMu_;
  openapi::GetTopologyResponse topology_;  // guarded by topologyMu_
};

}  // namespace kestovan::serverworker
