/*
 * Checks what a ReplicaReport hands to StatusReports, with a recorder in place of the
 * orchestrator. Service builds a message whose one replica, "web", is successful, so a test picks
 * its case by the replica status alone. One test covers the data that reports carry, the other
 * whether the end of a run is sent.
 */
#include "internal/workers/replicareport/replica_report.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/orchestrator/identity.hpp"

namespace kestovan::replicareport {
namespace {

struct Sent {
  std::string jobId, containerId, desiredState, message;
  bool success = false;
  orchestrator::Headers headers;
};

class Recording final : public StatusReports {
 public:
  void UpdateOrchestratorStatusIfNeeded(const std::string& jobId, const std::string& containerId,
                                        bool success, const std::string& desiredState,
                                        const std::string& errorMessage,
                                        const orchestrator::Headers& headers) override {
    // The order here is that of Sent's fields, not of the parameters: four are strings, so a
    // swapped pair would still compile.
    sent.push_back({jobId, containerId, desiredState, errorMessage, success, headers});
  }
  std::vector<Sent> sent;
};

openapi::ListServicesResponseService Service(const std::string& replicaStatus) {
  openapi::ListServicesResponseService service;
  service.JobId = "job-7";
  service.DesiredState = "DEPLOYED";
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = "web";
  replica.Status = replicaStatus;
  replica.Success = true;
  service.Replicas = {replica};
  return service;
}

TEST(ReplicaReport, EveryReportCarriesTheRunsJobAndTheTokenOfItsStart) {
  orchestrator::SetJWT("token-at-start");
  Recording orchestrator;
  const auto service = Service("IN_PROGRESS");
  const ReplicaReport report(orchestrator, service, "web", "load_balancer_service_deployment");
  // Replacing the token after construction shows that the headers keep the earlier one; reading it
  // at each send would give "later-token" and fail the comparison below.
  orchestrator::SetJWT("later-token");

  report.Failure("sidecar failed");
  EXPECT_TRUE(report.ReportLocalStatus(true));
  ASSERT_EQ(orchestrator.sent.size(), 2u);
  const orchestrator::Headers expected{{"x-jwt-token", "token-at-start"},
                                       {"x-job-id", "job-7"},
                                       {"x-job-name", "load_balancer_service_deployment"}};
  for (const Sent& sent : orchestrator.sent) {
    EXPECT_EQ(sent.jobId, "job-7");
    EXPECT_EQ(sent.containerId, "web");
    EXPECT_EQ(sent.desiredState, "DEPLOYED");
    EXPECT_EQ(sent.headers, expected);
  }
  EXPECT_FALSE(orchestrator.sent[0].success);
  EXPECT_EQ(orchestrator.sent[0].message, "sidecar failed");
  EXPECT_TRUE(orchestrator.sent[1].success);
  EXPECT_EQ(orchestrator.sent[1].message, "");
}

TEST(ReplicaReport, TheEndOfARunIsReportedOnlyWhenItDiffersFromTheMessage) {
  Recording orchestrator;
  const auto service = Service("DONE");
  const ReplicaReport report(orchestrator, service, "web", "service_deployment");
  // The message already holds DONE with success true, so a local true adds nothing and no report
  // goes out.
  EXPECT_FALSE(report.ReportLocalStatus(true));
  EXPECT_TRUE(orchestrator.sent.empty());
  // A local false contradicts that true, so exactly one report follows, with success false.
  EXPECT_TRUE(report.ReportLocalStatus(false));
  ASSERT_EQ(orchestrator.sent.size(), 1u);
  EXPECT_FALSE(orchestrator.sent[0].success);
}

}  // namespace
}  // namespace kestovan::replicareport
