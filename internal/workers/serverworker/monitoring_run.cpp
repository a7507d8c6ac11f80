/*
 * Handles one delivered monitoring run from its stream line to its report. The handler decodes the
 * line, takes the job key, completes the storage settings, runs the components in parallel and,
 * once all have succeeded, reports and ends the subscription. Any earlier failure logs and
 * returns, leaving the subscription open for another delivery. The topology arrives separately
 * through KeepTopology and is shared under a mutex.
 */
#include "internal/workers/serverworker/monitoring_run.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/workers/roleworker/payload_log.hpp"

namespace kestovan::serverworker {
namespace {

// One component of the run: its name in the failure line, and its call.
struct Component {
  const char* name;
  // The lambdas put here capture their caller's locals by reference, so they may run only while
  // runComponents is still waiting in RunAtOnce.
  std::function<Result<>()> run;
};

// Runs every component on a thread of its own (in the caller's thread when none can be
// started) and waits for all; false when any failed.
bool RunAtOnce(const std::vector<Component>& components) {
  // Atomic because several threads may set it at once. It only ever goes from false to true, so
  // one failure decides the result whatever the order of finishing.
  std::atomic<bool> failed = false;
  auto runOne = [&failed](const Component& component) {
    Result<> outcome;
    // An exception leaving a thread's function would end the process through std::terminate, so
    // each one is turned into an ordinary failure.
    try {
      outcome = component.run();
    } catch (const std::exception& e) {
      outcome = Fail(Error(e.what()));
    } catch (...) {
      outcome = Fail(Error("unknown exception"));
    }
    if (!outcome) {
      log::Printf("[MONITORING] Failed to run {}: {}", component.name, outcome.error());
      failed = true;
    }
  };
  {
    // The inner scope makes the jthread destructors join before `failed` is read; reading it
    // inside the scope could miss a late failure.
    std::vector<std::jthread> tasks;
    for (const Component& component : components) {
      try {
        // std::cref spares a copy of the component; the vector outlives the threads, which are
        // joined before this function returns.
        tasks.emplace_back(runOne, std::cref(component));
      } catch (const std::system_error&) {
        // Runs to its end before the loop goes on, so the components after it start later but none
        // is skipped.
        runOne(component);
      }
    }
  }  // joins every task
  return !failed;
}

// Copies the identifiers and the Jwt from the delivered message, so the report names the same job.
// JobName and Error are left empty.
openapi::UpdateMonitoringStatusRequest SuccessRequest(
    const openapi::GetMonitoringRunResponse& message) {
  openapi::UpdateMonitoringStatusRequest request;
  request.Status = std::string(openapi::kStatusDone);
  request.Success = true;
  request.Jwt = message.Jwt;
  request.JobId = message.Job.Id;
  request.ParentJobId = message.Job.ParentJobId;
  request.ParentJobName = message.Job.ParentJobName;
  request.EnvironmentGroupUuid = message.Job.EnvironmentGroupUuid;
  return request;
}

}  // namespace

MonitoringRun::MonitoringRun(MonitoringClients clients, OrchestratorClient& orchestrator,
                             jobmanager::Manager& jobs, std::function<void()> stopListening)
    : clients_(clients),
      orchestrator_(orchestrator),
      jobs_(jobs),
      stopListening_(std::move(stopListening)) {}

void MonitoringRun::KeepTopology(const openapi::GetTopologyResponse& topology) {
  std::lock_guard lock(topologyMu_);
  topology_ = topology;
}

openapi::GetTopologyResponse MonitoringRun::lastTopology() {
  // Returns a copy made under the lock, so a run works on a fixed topology and a new one can be
  // stored while the components are still running.
  std::lock_guard lock(topologyMu_);
  return topology_;
}

void MonitoringRun::handleMonitoringInitMessage(const std::string& line, bool isFirstCall) {
  auto message = roleworker::DecodePayload<openapi::GetMonitoringRunResponse>("[MONITORING]", line);
  if (!message) return;
  log::Print("[MONITORING] Received monitoring run in progress");
  const openapi::GetMonitoringRunResponseJob& job = message->Job;
  const S3Endpoint& delivered = job.Outputs.S3Endpoint;
  // Checked before the key is taken, so a delivery without an endpoint does not block another run.
  if (delivered.EndpointUrl.empty()) {
    log::Printf("[MONITORING] S3 endpoint is not set for job {}", job.Id);
    return;
  }
  // Held until the handler returns, by whichever path, so the key covers the secret lookup, the
  // components and the report.
  jobmanager::JobKey key(jobs_, kMonitoringRunKey);
  if (!key) {
    log::Print("[MONITORING] Job monitoring run is already in progress");
    return;
  }
  // The background context is not tied to the subscription, so ending the stream does not cancel a
  // lookup under way.
  auto s3 = clients_.s3.GetS3Info(Context::Background(), job.WorkspaceUuid, delivered);
  if (!s3) {
    log::Printf("[MONITORING] Failed to get S3 secrets: {}", s3.error());
    return;
  }
  if (!runComponents(job, *s3, isFirstCall)) {
    log::Printf("[MONITORING] Job {} failed due to one or more errors", job.Id);
    return;
  }
  // If the report fails, the subscription stays open and the next delivery repeats the whole run,
  // components included.
  if (auto sent = orchestrator_.UpdateMonitoringJobStatus(SuccessRequest(*message)); !sent) {
    log::Printf("[MONITORING] Error updating monitoring job: {}", sent.error());
    return;
  }
  log::Print("[MONITORING] Job completed successfully, stopping monitoring listener");
  // Comes last on purpose: leaving the subscription before the report was accepted would give up
  // the delivery that retries it.
  stopListening_();
}

bool MonitoringRun::runComponents(const openapi::GetMonitoringRunResponseJob& job,
                                  const S3Endpoint& s3, bool isFirstCall) {
  // Taken once per run. If no topology has been kept yet, this is a default-constructed one and
  // Prometheus still runs.
  const openapi::GetTopologyResponse topology = lastTopology();
  const int32_t days = job.MonitoringRetentionDays;
  const std::string& size = job.MonitoringRetentionSize;
  return RunAtOnce({
      {"Mimir",
       [&] { return clients_.mimir.Run(s3, days, size, kLoadBalancerServiceId, isFirstCall); }},
      {"Prometheus", [&] { return clients_.prometheus.Run(topology, kLoadBalancerServiceId); }},
      {"Alertmanager",
       [&] { return clients_.alertmanager.Run(job.MonitoringToken, kLoadBalancerServiceId); }},
      {"VictoriaLogs",
       [&] {
         return clients_.victoriaLogs.Run(s3, days, size, kLoadBalancerServiceId, isFirstCall);
       }},
      {"VectorServer", [&] { return clients_.vector.RunVectorServer(s3, isFirstCall); }},
  });
}

}  // namespace kestovan::serverworker
