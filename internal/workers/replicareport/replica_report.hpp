// internal/workers/replicareport/replica_report.hpp
//
// How a replica run tells the orchestrator about its container, shared by the instance
// replica run and the load-balancer replica run. A ReplicaReport is made at the start of a run
// and carries what every report of that run sends: the service's job id and desired state, the
// container name, and the headers "x-jwt-token" (the process-wide token as it was when the run
// began), "x-job-id" (the service's job) and "x-job-name" (the role's job name). A failure is
// always reported, unless the process's stop has begun (process_stop.hpp): the stop may have
// caused it by cutting a wait short. The end of a run goes through the report decision
// (report_decision.hpp), so the orchestrator hears only of a state that differs from what its
// message said.
// Reports go through StatusReports::UpdateOrchestratorStatusIfNeeded, whose status cache drops
// a report already delivered. Thread-safe as far as the StatusReports implementation is.
#pragma once

#include <string>

#include "internal/orchestrator/client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::replicareport {

// The orchestrator operation the reports use.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  virtual void UpdateOrchestratorStatusIfNeeded(const std::string& jobId,
                                                const std::string& containerId, bool success,
                                                const std::string& desiredState,
                                                const std::string& errorMessage,
                                                const orchestrator::Headers& headers) = 0;
};

class ReplicaReport {
 public:
  // `orchestrator` and `service` must outlive the report. Reads the token now.
  ReplicaReport(StatusReports& orchestrator, const openapi::ListServicesResponseService& service,
                std::string containerId, const std::string& jobName);

  // Success false with `message`; nothing once the process's stop has begun.
  void Failure(const std::string& message) const;
  // `success` with an empty message.
  void Done(bool success) const;
  // Applies the report decision to the container's local success: sends Done when a report is
  // due and returns whether it did.
  bool ReportLocalStatus(bool localIsSuccess) const;

  const orchestrator::Headers& headers() const { return headers_; }

 private:
  StatusReports& orchestrator_;
  const openapi::ListServicesResponseService& service_;
  const std::string containerId_;
  const orchestrator::Headers headers_;
};

}  // namespace kestovan::replicareport
