/*
 * Checks the report decision against a service with two replicas, first over a table of shown and
 * local results, then for a container id that matches neither replica.
 */
#include "internal/orchestrator/report_decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestovan::orchestrator {
namespace {

openapi::ListServicesResponseService ServiceShowing(std::string status, bool success) {
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica other;
  // This replica comes first and has the opposite success, so a lookup that took the first entry
  // instead of matching the id would fail the DONE cases.
  other.ContainerId = "other";
  other.Status = "DONE";
  other.Success = !success;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = "web";
  replica.Status = std::move(status);
  replica.Success = success;
  service.Replicas = {other, replica};
  return service;
}

TEST(ReportDecision, ReportsOnlyWhatDiffersFromTheOrchestratorsView) {
  struct Case {
    std::string status;
    bool success;
    bool local;
    std::optional<bool> report;
  };
  // The first IN_PROGRESS row shows success true and still expects a report: the shown success
  // counts only together with DONE.
  const Case cases[] = {
      {"DONE", true, true, std::nullopt}, {"DONE", true, false, false},
      {"DONE", false, true, true},        {"DONE", false, false, std::nullopt},
      {"IN_PROGRESS", true, true, true},  {"IN_PROGRESS", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsNotifyDone(ServiceShowing(c.status, c.success), "web", c.local), c.report)
        << c.status << " " << c.success << " local " << c.local;
  }
}

TEST(ReportDecision, AReplicaMissingFromTheServiceCountsAsPending) {
  auto service = ServiceShowing("DONE", true);
  ContainerStatus status = GetContainerStatusFromService(service, "absent");
  EXPECT_EQ(status.Status, "PENDING");
  EXPECT_FALSE(status.Success);
  EXPECT_EQ(NeedsNotifyDone(service, "absent", true), std::optional<bool>(true));
  EXPECT_EQ(NeedsNotifyDone(service, "absent", false), std::nullopt);
}

}  // namespace
}  // namespace kestovan::orchestrator
