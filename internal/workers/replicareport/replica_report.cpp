/*
 * Sends one run's reports to the orchestrator, each with the job id, container name, desired state
 * and headers fixed at construction. Failure sends directly unless the process is stopping; the
 * end of a run goes through ReportLocalStatus, which asks NeedsNotifyDone and passes its answer to
 * Done.
 */
#include "internal/workers/replicareport/replica_report.hpp"

#include <utility>

#include "internal/base/process_stop.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/orchestrator/report_decision.hpp"

namespace kestovan::replicareport {

ReplicaReport::ReplicaReport(StatusReports& orchestrator,
                             const openapi::ListServicesResponseService& service,
                             std::string containerId, const std::string& jobName)
    : orchestrator_(orchestrator),
      service_(service),
      containerId_(std::move(containerId)),
      headers_({{"x-jwt-token", orchestrator::GetJWT()},
                {"x-job-id", service.JobId},
                {"x-job-name", jobName}}) {}

void ReplicaReport::Failure(const std::string& message) const {
  if (ProcessStopping()) return;
  orchestrator_.UpdateOrchestratorStatusIfNeeded(service_.JobId, containerId_, false,
                                                 service_.DesiredState, message, headers_);
}

void ReplicaReport::Done(bool success) const {
  orchestrator_.UpdateOrchestratorStatusIfNeeded(service_.JobId, containerId_, success,
                                                 service_.DesiredState, "", headers_);
}

bool ReplicaReport::ReportLocalStatus(bool localIsSuccess) const {
  auto due = orchestrator::NeedsNotifyDone(service_, containerId_, localIsSuccess);
  // An empty decision means no report is due. A decision holding false is still due, so this tests
  // for presence and not for the value: Done(*due) then sends success false.
  if (!due) return false;
  Done(*due);
  return true;
}

}  // namespace kestovan::replicareport
