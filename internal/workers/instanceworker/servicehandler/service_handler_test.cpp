// The replica run's decisions with recording clients: which step fails with which report, the
// micro virtual machine path on a host without a manager, and the start-up checks' bounds.
// The run on the real engine is covered by the instance role's end-to-end tests.
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/metadata/settings.hpp"
#include "internal/workers/instanceworker/servicehandler/startup_health_checks.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::servicehandler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records the steps it is asked for; each step fails when named in `failing`.
class RecordingDocker final : public DockerClient {
 public:
  std::vector<std::string> failing;
  bool needsRestart = true;
  std::pair<bool, bool> localStatus{true, true};
  // Exec behaviour: passes, or hangs until its context ends.
  bool execHangs = false;

  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

  Result<> CleanupContainer(const std::string&, bool) override { return step("cleanup"); }
  Result<HealthCheckExec> ExecHealthCheckCommand(const Context& ctx, const std::string&,
                                                 const openapi::ServiceHealthCheck&) override {
    (void)step("exec");
    if (!execHangs) return HealthCheckExec{.passed = true, .exitCode = 0};
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  Result<std::string> GetEnvoyIpAddress(const std::string&) override {
    if (auto failed = step("envoy address"); !failed) return Fail(failed.error());
    return std::string("172.30.0.2");
  }
  std::pair<bool, bool> GetLocalContainerStatus(const std::string&) override {
    (void)step("status");
    return localStatus;
  }
  Result<bool> NeedsContainerRestart(const Service&, const std::string&, bool, bool) override {
    if (auto failed = step("needs restart"); !failed) return Fail(failed.error());
    return needsRestart;
  }
  Result<> PullGitVolume(const Service&, const Replica&) override { return step("git"); }
  Result<> ReloadEnvoyProxy(const Service&, const std::string&,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>&, bool, bool,
                            const std::string&) override {
    return step("reload envoy");
  }
  Result<> RunContainer(const Service&, const std::string&, bool, bool) override {
    return step("run");
  }
  Result<> RunPostStartSideTask(const Service&, const Replica&) override {
    return step("post-start");
  }
  Result<> RunPreStartSideTask(const Service&, const Replica&) override {
    return step("pre-start");
  }
  void StopEnvoyProxy(const std::string&) override { (void)step("stop envoy"); }
  void StopHealthChecksForContainer(const std::string&, bool) override {
    (void)step("stop checks");
  }
  void SyncHealthChecksForContainer(const Service&, const Replica&) override {
    (void)step("sync checks");
  }

 private:
  Result<> step(const std::string& name) {
    std::lock_guard lock(mu_);
    steps_.push_back(name);
    for (const auto& f : failing) {
      if (f == name) return Failf("{} broke", name);
    }
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> steps_;
};

class NoBackup final : public BackupClient {
 public:
  Result<> RunMicrovmRestore(const MicrovmRestoreInfo&, const std::string&, bool) override {
    return {};
  }
  Result<> RunRestoreVolumePretasks(const Service&, const Replica&) override { return {}; }
  void TriggerDatabaseRestore(const Service&, const std::vector<CronEntry>&, bool) override {}
};

struct Report {
  bool success;
  std::string message;
  orchestrator::Headers headers;
};

class RecordingOrchestrator final : public OrchestratorClient {
 public:
  void UpdateOrchestratorStatusIfNeeded(const std::string&, const std::string&, bool success,
                                        const std::string&, const std::string& message,
                                        const orchestrator::Headers& headers) override {
    std::lock_guard lock(mu);
    reports.push_back({success, message, headers});
  }
  std::mutex mu;
  std::vector<Report> reports;
};

class ServiceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTOVAN_DATA_DIR", dir_.path().c_str(), 1);
    metadata::Init();
  }

  void RunOnce(const Service& service, const Replica& replica) {
    DefaultServiceHandler handler(docker, std::make_shared<NoBackup>(), nullptr, orchestrator,
                                  "service_deployment");
    handler.Run(service, replica, true);
  }

  static Service ContainerService() {
    Service service;
    service.JobId = "job-1";
    service.DesiredState = "DEPLOYED";
    service.ServiceConfiguration.Docker.Image = "registry/app";
    return service;
  }
  static Replica TheReplica() {
    Replica replica;
    replica.ContainerId = "0a1b2c3d-web-4e5f6a7b";
    return replica;
  }

  test_support::TempDir dir_;
  jobmanager::Manager jobs;
  std::shared_ptr<RecordingDocker> docker = std::make_shared<RecordingDocker>();
  std::shared_ptr<RecordingOrchestrator> orchestrator = std::make_shared<RecordingOrchestrator>();
};

TEST_F(ServiceHandlerTest, EachFailingStepEndsTheRunWithItsReport) {
  struct Case {
    std::string failing;
    std::string reported;
  };
  const Case cases[] = {
      {"needs restart", "needs restart broke"}, {"pre-start", "pre-start broke"},
      {"git", "Error pulling git volume"},      {"run", "run broke"},
      {"post-start", "post-start broke"},
  };
  for (const auto& c : cases) {
    docker = std::make_shared<RecordingDocker>();
    orchestrator = std::make_shared<RecordingOrchestrator>();
    docker->failing = {c.failing};
    RunOnce(ContainerService(), TheReplica());
    ASSERT_FALSE(orchestrator->reports.empty()) << c.failing;
    const Report& last = orchestrator->reports.back();
    EXPECT_FALSE(last.success) << c.failing;
    EXPECT_EQ(last.message, c.reported) << c.failing;
    EXPECT_EQ(last.headers.at("x-job-name"), "service_deployment");
    EXPECT_EQ(last.headers.at("x-job-id"), "job-1");
  }
}

TEST_F(ServiceHandlerTest, AFreshDeployRunsEveryStepInOrderAndReportsOnce) {
  auto service = ContainerService();
  openapi::ServiceHealthCheck check;
  check.Name = "ready";
  service.HealthChecks = {check};
  RunOnce(service, TheReplica());
  EXPECT_THAT(docker->Steps(),
              ElementsAre("stop envoy", "needs restart", "pre-start", "git", "stop checks", "run",
                          "exec", "status", "sync checks", "post-start", "status"));
  // Both status checks ask for a report; the facade's status cache drops the repeat.
  ASSERT_EQ(orchestrator->reports.size(), 2u);
  for (const auto& report : orchestrator->reports) {
    EXPECT_TRUE(report.success);
    EXPECT_EQ(report.message, "");
  }
}

TEST_F(ServiceHandlerTest, AServiceWithoutImageEndsAfterTheSidecarWithoutReport) {
  auto service = ContainerService();
  service.ServiceConfiguration.Docker.Image.clear();
  openapi::ListServicesResponseServiceLink link;
  service.Links = {link};
  RunOnce(service, TheReplica());
  EXPECT_THAT(docker->Steps(), ElementsAre("reload envoy"));
  EXPECT_TRUE(orchestrator->reports.empty());
}

TEST_F(ServiceHandlerTest, AMicroVMWithoutManagerIsReportedFailed) {
  test_support::LogCapture logs;
  auto service = ContainerService();
  service.ServiceConfiguration.Docker.Image.clear();
  service.ServiceConfiguration.Microvm.Image = "debian-12";
  RunOnce(service, TheReplica());
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_FALSE(orchestrator->reports[0].success);
  EXPECT_EQ(orchestrator->reports[0].message, "micro virtual machine manager not available");
  EXPECT_TRUE(logs.Contains("micro virtual machine manager not available"));
}

TEST_F(ServiceHandlerTest, ASecondRunOfABusyContainerIsSkipped) {
  test_support::LogCapture logs;
  auto held = TakeContainerKey(jobs, "0a1b2c3d-web-4e5f6a7b");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(TakeContainerKey(jobs, "0a1b2c3d-web-4e5f6a7b").has_value());
  EXPECT_TRUE(
      logs.Contains("[SERVICE] Container 0a1b2c3d-web-4e5f6a7b is already in progress, skipping"));
}

TEST(StartupHealthChecks, AHungCheckIsEndedByItsTimeOutAndCountsAsAFailedAttempt) {
  RecordingDocker docker;
  docker.execHangs = true;
  openapi::ServiceHealthCheck check;
  check.Name = "hangs";
  check.TimeoutSeconds = 1;
  check.Retries = 2;
  int pauses = 0;
  auto started = std::chrono::steady_clock::now();
  auto result = executeHealthChecks(docker, "c", {check}, [&](std::chrono::nanoseconds) {
    ++pauses;
    return true;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "health check hangs failed");
  EXPECT_THAT(docker.Steps(), ElementsAre("exec", "exec"));
  EXPECT_EQ(pauses, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(StartupHealthChecks, TheInitialDelayIsAPollingWindowNotAWait) {
  RecordingDocker docker;
  openapi::ServiceHealthCheck check;
  check.Name = "ready";
  check.InitialDelaySeconds = 60;
  int pauses = 0;
  auto result = executeHealthChecks(docker, "c", {check}, [&](std::chrono::nanoseconds) {
    ++pauses;
    return true;
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_THAT(docker.Steps(), ElementsAre("exec"));  // the first probe runs at once and passes
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace kestovan::servicehandler
