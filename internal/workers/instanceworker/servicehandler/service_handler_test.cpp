// The replica run's and cron run's decisions with recording clients: which step fails with
// which report, the micro virtual machine path on a host without a manager, when a cron entry
// starts nothing, a micro virtual machine held by a host script, the database link, and the
// start-up checks' bounds. The runs on the real
// engine are covered by the instance role's end-to-end tests.
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/metadata/resource_lock.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/workers/instanceworker/servicehandler/startup_health_checks.hpp"
#include "tests/support/held_lock/script_holding_lock.hpp"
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
  // The success the re-creation check read while deciding, when it hands one over.
  std::optional<bool> checkedSuccess;
  std::pair<bool, bool> localStatus{true, true};
  Result<ContainerPresence> presence = ContainerPresence::kAbsent;
  // The links of the last sidecar reload.
  std::vector<openapi::ListServicesResponseServiceLink> reloadedLinks;
  // Exec behaviour: passes, or hangs until its context ends.
  bool execHangs = false;

  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // How often the service's variables (its secrets among them) were read for the checks: by
  // HealthChecksToRun, and by a synchronisation handed no checks, as the engine's client does.
  int VariableReads() {
    std::lock_guard lock(mu_);
    return variableReads_;
  }
  // The checks handed to the last synchronisation.
  std::optional<std::vector<RunnableHealthCheck>> SyncedChecks() {
    std::lock_guard lock(mu_);
    return syncedChecks_;
  }

  Result<> CleanupContainer(const std::string&, bool) override { return step("cleanup"); }
  Result<HealthCheckExec> ExecHealthCheckCommand(const Context& ctx, const std::string&,
                                                 const RunnableHealthCheck&) override {
    (void)step("exec");
    if (!execHangs) return HealthCheckExec{.passed = true, .exitCode = 0};
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  Result<ContainerPresence> GetContainerPresence(const std::string&) override {
    (void)step("presence");
    return presence;
  }
  Result<std::string> GetEnvoyIpAddress(const std::string&) override {
    if (auto failed = step("envoy address"); !failed) return Fail(failed.error());
    return std::string("172.30.0.2");
  }
  Result<std::vector<RunnableHealthCheck>> HealthChecksToRun(const Service& service,
                                                             const std::string&) override {
    if (auto failed = step("checks to run"); !failed) return Fail(failed.error());
    {
      std::lock_guard lock(mu_);
      ++variableReads_;
    }
    std::vector<RunnableHealthCheck> checks;
    for (const auto& check : service.HealthChecks)
      checks.push_back({.check = check, .shown = check.Exec.Command});
    return checks;
  }
  std::pair<bool, bool> GetLocalContainerStatus(const std::string&) override {
    (void)step("status");
    return localStatus;
  }
  Result<RestartCheck> NeedsContainerRestart(const Service&, const std::string&, bool,
                                             bool) override {
    if (auto failed = step("needs restart"); !failed) return Fail(failed.error());
    return RestartCheck{.needed = needsRestart, .success = checkedSuccess};
  }
  Result<> PullGitVolume(const Service&, const Replica&) override { return step("git"); }
  void ReportCronEnd(const std::string&, const std::string&) override { (void)step("report end"); }
  Result<> ReloadEnvoyProxy(const Service& service, const std::string&,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>&, bool, bool,
                            const std::string&) override {
    reloadedLinks = service.Links;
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
  void SyncHealthChecksForContainer(
      const Service&, const Replica&,
      std::optional<std::vector<RunnableHealthCheck>> checks) override {
    (void)step("sync checks");
    std::lock_guard lock(mu_);
    if (!checks) ++variableReads_;
    syncedChecks_ = std::move(checks);
  }

  // Records a step of another client in the same order.
  Result<> step(const std::string& name) {
    std::lock_guard lock(mu_);
    steps_.push_back(name);
    for (const auto& f : failing) {
      if (f == name) return Failf("{} broke", name);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
  int variableReads_ = 0;
  std::optional<std::vector<RunnableHealthCheck>> syncedChecks_;
};

// A micro virtual machine manager that records what it is asked to do: in `steps`, or among the
// engine's steps when given the engine's recorder (to show the order of the two). A stop
// answers `stopped`; the machine exists while `exists` holds.
class RecordingIncus final : public IncusClient {
 public:
  RecordingIncus() = default;
  explicit RecordingIncus(RecordingDocker& engineSteps) : engineSteps_(&engineSteps) {}
  bool exists = true;
  Result<> stopped;
  std::vector<std::string> steps;

  Result<> BindEgressPorts(const std::string&,
                           const std::vector<openapi::ListServicesResponseServiceLink>&,
                           const std::string&) override {
    return step("bind egress");
  }
  Result<> CreateMicroVM(const Service&, const std::string&) override {
    exists = true;
    return step("create vm");
  }
  Result<std::string> GetMicroVMIPV4Address(const std::string&) override {
    return std::string("10.0.0.2");
  }
  Result<bool> NeedsMicroVMRestart(const Service&, const std::string&, bool, bool) override {
    return true;
  }
  Result<> StartMicroVM(const std::string&) override { return step("start vm"); }
  Result<> StopMicroVM(const std::string&) override {
    (void)step("stop vm");
    return stopped;
  }
  Result<> UpdateNetworkAcl(const std::vector<openapi::ServicePortSchema>&, const std::string&,
                            const std::string&) override {
    return step("acl");
  }
  bool MicroVMExists(const std::string&) override { return exists; }

 private:
  Result<> step(const std::string& name) {
    if (engineSteps_) return engineSteps_->step(name);
    steps.push_back(name);
    return {};
  }
  RecordingDocker* engineSteps_ = nullptr;
};

class NoBackup final : public BackupClient {
 public:
  bool databaseRunFails = false;
  std::vector<std::string> steps;

  Result<> RunDatabaseBackupOrRestoreContainer(const Service&, const CronEntry&) override {
    steps.push_back("database run");
    if (databaseRunFails) return Fail(Error("database run broke"));
    return {};
  }
  void NotifyDatabaseBackupOrRestoreDone(const Service&, const CronEntry&,
                                         const Error& error) override {
    steps.push_back("notify " + error.message());
  }
  Result<> RunMicrovmRestore(const MicrovmRestoreInfo&, const std::string&, bool) override {
    steps.push_back("microvm restore");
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
  void DoneContainerCron(const std::string&, const std::string& containerId,
                         const openapi::UpdateCronHistoryRequest& request,
                         const orchestrator::Headers& headers) override {
    std::lock_guard lock(mu);
    cronEnds.push_back({request.Success, containerId + ": " + request.Error, headers});
  }
  std::mutex mu;
  std::vector<Report> reports;
  std::vector<Report> cronEnds;
};

class ServiceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTOVAN_DATA_DIR", dir_.path().c_str(), 1);
    metadata::Init();
  }

  DefaultServiceHandler Handler() {
    return DefaultServiceHandler(docker, backup, incus, orchestrator, "service_deployment");
  }
  void RunOnce(const Service& service, const Replica& replica) {
    Handler().Run(service, replica, true);
  }

  static Service ContainerService() {
    Service service;
    service.JobId = "job-1";
    service.DesiredState = "DEPLOYED";
    service.ServiceConfiguration.Docker.Image = "registry/app";
    return service;
  }
  static openapi::ServicePortSchema Port(int32_t servicePort) {
    openapi::ServicePortSchema port;
    port.ServicePort = servicePort;
    port.Protocol = "tcp";
    return port;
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
  std::shared_ptr<NoBackup> backup = std::make_shared<NoBackup>();
  std::shared_ptr<IncusClient> incus;  // none: a host without a micro virtual machine manager
};

TEST_F(ServiceHandlerTest, EachFailingStepEndsTheRunWithItsReport) {
  struct Case {
    std::string failing;
    std::string reported;
  };
  const Case cases[] = {
      {"needs restart", "needs restart broke"},
      {"pre-start", "pre-start broke"},
      {"git", "Error pulling git volume"},
      {"run", "run broke"},
      // The service's variables, which the checks' commands are filled from, cannot be read.
      {"checks to run", "Health checks failed"},
      {"post-start", "post-start broke"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    docker = std::make_shared<RecordingDocker>();
    orchestrator = std::make_shared<RecordingOrchestrator>();
    docker->failing = {c.failing};
    RunOnce(ContainerService(), TheReplica());
    if (c.failing == "checks to run") {
      EXPECT_TRUE(
          logs.Contains("[SERVICE] Container 0a1b2c3d-web-4e5f6a7b failed health checks: "
                        "checks to run broke"));
    }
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
  EXPECT_THAT(docker->Steps(), ElementsAre("stop envoy", "needs restart", "pre-start", "git",
                                           "stop checks", "run", "checks to run", "exec", "status",
                                           "sync checks", "post-start", "status"));
  // Both status checks ask for a report; the facade's status cache drops the repeat.
  ASSERT_EQ(orchestrator->reports.size(), 2u);
  for (const auto& report : orchestrator->reports) {
    EXPECT_TRUE(report.success);
    EXPECT_EQ(report.message, "");
  }
}

// The periodic checks of a re-created container are the ones its start-up checks ran: the
// service's variables, a secrets request, are read once for both. A container left as it is
// ran none, so its synchronisation reads them.
TEST_F(ServiceHandlerTest, AReCreatedContainerReadsTheVariablesOfItsChecksOnce) {
  auto service = ContainerService();
  openapi::ServiceHealthCheck check;
  check.Name = "ready";
  check.Exec.Command = {"check", "%TOKEN%"};
  service.HealthChecks = {check};
  RunOnce(service, TheReplica());
  EXPECT_EQ(docker->VariableReads(), 1);
  const auto synced = docker->SyncedChecks();
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ((*synced)[0].check.Name, "ready");
  EXPECT_THAT((*synced)[0].shown, ElementsAre("check", "%TOKEN%"));

  docker = std::make_shared<RecordingDocker>();
  docker->needsRestart = false;
  RunOnce(service, TheReplica());
  EXPECT_EQ(docker->VariableReads(), 1);
  EXPECT_FALSE(docker->SyncedChecks().has_value());
}

// A container the run leaves as it is is read once; both checks still decide, so a report
// that did not go through the first time is asked for again.
TEST_F(ServiceHandlerTest, AnUnchangedContainerIsReadOnceAndBothChecksDecide) {
  docker->needsRestart = false;
  RunOnce(ContainerService(), TheReplica());
  EXPECT_THAT(docker->Steps(), ElementsAre("stop envoy", "needs restart", "status", "sync checks"));
  ASSERT_EQ(orchestrator->reports.size(), 2u);
  EXPECT_TRUE(orchestrator->reports[1].success);

  // Shown done and running: no report at all.
  docker = std::make_shared<RecordingDocker>();
  orchestrator = std::make_shared<RecordingOrchestrator>();
  docker->needsRestart = false;
  auto service = ContainerService();
  Replica shown = TheReplica();
  shown.Status = "DONE";
  shown.Success = true;
  service.Replicas = {shown};
  RunOnce(service, TheReplica());
  EXPECT_TRUE(orchestrator->reports.empty());
}

// The re-creation check that read the container to leave it as it is hands over what it read:
// the status checks decide on it instead of reading the engine again (which here would say the
// opposite).
TEST_F(ServiceHandlerTest, AnUnchangedContainerTakesTheStatusTheReCreationCheckRead) {
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success);
    docker = std::make_shared<RecordingDocker>();
    orchestrator = std::make_shared<RecordingOrchestrator>();
    docker->needsRestart = false;
    docker->checkedSuccess = success;
    docker->localStatus = {!success, !success};
    RunOnce(ContainerService(), TheReplica());
    EXPECT_THAT(docker->Steps(), ElementsAre("stop envoy", "needs restart", "sync checks"));
    // A replica in progress is reported done when it succeeds, and not yet otherwise.
    EXPECT_EQ(orchestrator->reports.size(), success ? 2u : 0u);
    for (const auto& report : orchestrator->reports) EXPECT_TRUE(report.success);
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

// The machine's lock held by the host script of a restore that an earlier worker left running:
// the run neither creates nor starts the machine until the script has ended.
TEST_F(ServiceHandlerTest, AMicroVMWhoseRestoreScriptStillRunsIsLeftAloneUntilItEnds) {
  auto service = ContainerService();
  service.ServiceUuid = "svc-1";
  service.ServiceConfiguration.Docker.Image.clear();
  service.ServiceConfiguration.Microvm.Image = "debian-12";
  service.ServiceConfiguration.Microvm.BackupConfiguration.S3Endpoint = "http://127.0.0.1:4568";
  struct Case {
    const char* what;
    bool exists;
    std::vector<std::string> incusSteps;
    std::vector<std::string> backupSteps;
  };
  for (const Case& c :
       {Case{"a stopped machine", true, {"start vm"}, {}},
        Case{"no machine yet", false, {"create vm", "start vm"}, {"microvm restore"}}}) {
    auto script =
        test_support::ScriptHoldingLock::Start(dir_.path(), metadata::MicrovmRunLockName("svc-1"));
    ASSERT_TRUE(script) << script.error().message();
    auto manager = std::make_shared<RecordingIncus>();
    manager->exists = c.exists;
    incus = manager;
    backup->steps.clear();
    orchestrator->reports.clear();
    test_support::LogCapture logs;
    Handler().Run(service, TheReplica(), true);
    EXPECT_TRUE(manager->steps.empty()) << c.what;
    EXPECT_TRUE(backup->steps.empty()) << c.what;
    EXPECT_TRUE(orchestrator->reports.empty()) << c.what;
    EXPECT_TRUE(
        logs.Contains("[SERVICE] Container 0a1b2c3d-web-4e5f6a7b is already in progress, skipping"))
        << c.what;

    (*script)->Release();
    Handler().Run(service, TheReplica(), true);
    EXPECT_EQ(manager->steps, c.incusSteps) << c.what;
    EXPECT_EQ(backup->steps, c.backupSteps) << c.what;
    ASSERT_EQ(orchestrator->reports.size(), 1u) << c.what;
    EXPECT_TRUE(orchestrator->reports[0].success) << c.what;
  }
}

TEST_F(ServiceHandlerTest, ASecondRunOfABusyContainerIsSkipped) {
  test_support::LogCapture logs;
  auto held = TakeContainerKey(jobs, "0a1b2c3d-web-4e5f6a7b");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(TakeContainerKey(jobs, "0a1b2c3d-web-4e5f6a7b").has_value());
  EXPECT_TRUE(
      logs.Contains("[SERVICE] Container 0a1b2c3d-web-4e5f6a7b is already in progress, skipping"));
}

TEST_F(ServiceHandlerTest, APauseReportsItsCleanupEveryTime) {
  Handler().Pause(ContainerService(), TheReplica());
  docker->failing = {"cleanup"};
  Handler().Pause(ContainerService(), TheReplica());
  EXPECT_THAT(docker->Steps(), ElementsAre("cleanup", "cleanup"));
  ASSERT_EQ(orchestrator->reports.size(), 2u);
  EXPECT_TRUE(orchestrator->reports[0].success);
  EXPECT_FALSE(orchestrator->reports[1].success);
  EXPECT_EQ(orchestrator->reports[1].message, "cleanup broke");
  EXPECT_EQ(orchestrator->reports[1].headers.at("x-job-name"), "service_deployment");
}

// A micro virtual machine has no container on the engine: its pause stops the machine, then
// cleans up as for a container, and reports the first failure of the two. The container path
// never asks the manager.
TEST_F(ServiceHandlerTest, APausedMicroVMIsStoppedThenCleanedUpAndTheFirstFailureReported) {
  struct Case {
    std::string name;
    bool microVM = true;
    bool withManager = true;
    Result<> stopped{};
    bool cleanupFails = false;
    std::vector<std::string> steps{};
    std::string failure{};  // "" for a success report
  };
  const Error stopBroke("stop vm broke");
  const Case cases[] = {
      {.name = "running", .steps = {"stop vm", "cleanup"}},
      {.name = "machine missing",
       .stopped = Fail(Error("not found", ErrorKind::kNotFound)),
       .steps = {"stop vm", "cleanup"}},
      {.name = "stop fails",
       .stopped = Fail(stopBroke),
       .steps = {"stop vm", "cleanup"},
       .failure = "stop vm broke"},
      {.name = "stop and clean-up fail",
       .stopped = Fail(stopBroke),
       .cleanupFails = true,
       .steps = {"stop vm", "cleanup"},
       .failure = "stop vm broke"},
      {.name = "clean-up fails",
       .cleanupFails = true,
       .steps = {"stop vm", "cleanup"},
       .failure = "cleanup broke"},
      {.name = "no manager",
       .withManager = false,
       .steps = {"cleanup"},
       .failure = "micro virtual machine manager not available"},
      {.name = "container", .microVM = false, .steps = {"cleanup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker = std::make_shared<RecordingDocker>();
    orchestrator = std::make_shared<RecordingOrchestrator>();
    auto manager = std::make_shared<RecordingIncus>(*docker);
    manager->stopped = c.stopped;
    incus = c.withManager ? manager : nullptr;
    if (c.cleanupFails) docker->failing = {"cleanup"};
    auto service = ContainerService();
    if (c.microVM) {
      service.ServiceConfiguration.Docker.Image.clear();
      service.ServiceConfiguration.Microvm.Image = "debian-12";
    }
    test_support::LogCapture logs;
    Handler().Pause(service, TheReplica());
    EXPECT_EQ(docker->Steps(), c.steps);
    ASSERT_EQ(orchestrator->reports.size(), 1u);
    const Report& report = orchestrator->reports[0];
    EXPECT_EQ(report.success, c.failure.empty());
    EXPECT_EQ(report.message, c.failure);
    if (!c.failure.empty()) {
      EXPECT_TRUE(
          logs.Contains("[SERVICE] Failed to pause container 0a1b2c3d-web-4e5f6a7b: " + c.failure));
    }
  }
}

// A machine that a backup or restore holds (here, in this process) is not paused under it:
// neither stopped nor cleaned up, and nothing is reported until a later delivery.
TEST_F(ServiceHandlerTest, APauseOfAMicroVMHeldByABackupOrRestoreIsSkipped) {
  auto service = ContainerService();
  service.ServiceUuid = "svc-1";
  service.ServiceConfiguration.Docker.Image.clear();
  service.ServiceConfiguration.Microvm.Image = "debian-12";
  incus = std::make_shared<RecordingIncus>(*docker);
  auto held = metadata::ResourceLock::TryLock(metadata::MicrovmRunLockName("svc-1"));
  ASSERT_TRUE(held && held->has_value());

  test_support::LogCapture logs;
  Handler().Pause(service, TheReplica());
  EXPECT_TRUE(docker->Steps().empty());
  EXPECT_TRUE(orchestrator->reports.empty());
  EXPECT_TRUE(
      logs.Contains("[SERVICE] Container 0a1b2c3d-web-4e5f6a7b is already in progress, skipping"));

  held->reset();
  Handler().Pause(service, TheReplica());
  EXPECT_THAT(docker->Steps(), ElementsAre("stop vm", "cleanup"));
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_TRUE(orchestrator->reports[0].success);
}

// Which steps a cron entry takes and which end report a start failure sends. A cron entry is
// run once: "DONE" entries and names the engine already holds start nothing (an earlier rule
// started every delivery's entry whatever its status, so a finished run ran again).
TEST_F(ServiceHandlerTest, ACronEntryStartsOnceAndReportsAFailedStart) {
  struct Setup {
    std::string status = "IN_PROGRESS";
    Result<ContainerPresence> presence = ContainerPresence::kAbsent;
    bool database = false;
    bool withPort = true;
    bool withLink = false;
    std::string failing;
    bool databaseRunFails = false;
  };
  struct Case {
    std::string name;
    std::function<void(Setup&)> arrange;
    std::vector<std::string> steps;
    std::vector<std::string> backupSteps;
    std::string cronEnd;  // "" when none is sent
  };
  const std::string id = "0a1b2c3d-job-cron-0000000a";
  const std::string noPort = "database service db has no port for the backup run to reach";
  const Case cases[] = {
      {"plain", [](Setup&) {}, {"presence", "run"}, {}, ""},
      {"with links",
       [](Setup& s) { s.withLink = true; },
       {"presence", "reload envoy", "run"},
       {},
       ""},
      {"done", [](Setup& s) { s.status = "DONE"; }, {}, {}, ""},
      {"running", [](Setup& s) { s.presence = ContainerPresence::kRunning; }, {"presence"}, {}, ""},
      {"exited, end missed",
       [](Setup& s) { s.presence = ContainerPresence::kExited; },
       {"presence", "report end"},
       {},
       ""},
      {"engine unreadable",
       [](Setup& s) { s.presence = Fail(Error("engine down")); },
       {"presence"},
       {},
       ""},
      {"run fails",
       [](Setup& s) { s.failing = "run"; },
       {"presence", "run"},
       {},
       id + ": run broke"},
      {"database",
       [](Setup& s) { s.database = true; },
       {"presence", "reload envoy"},
       {"database run"},
       ""},
      {"database without ports",
       [](Setup& s) {
         s.database = true;
         s.withPort = false;
       },
       {"presence"},
       {"notify " + noPort},
       id + ": " + noPort},
      {"database sidecar fails",
       [](Setup& s) {
         s.database = true;
         s.failing = "reload envoy";
       },
       {"presence", "reload envoy"},
       {"notify reload envoy broke"},
       id + ": reload envoy broke"},
      {"database run fails",
       [](Setup& s) {
         s.database = true;
         s.databaseRunFails = true;
       },
       {"presence", "reload envoy"},
       {"database run"},
       id + ": database run broke"},
  };
  for (const auto& c : cases) {
    Setup setup;
    c.arrange(setup);
    docker = std::make_shared<RecordingDocker>();
    orchestrator = std::make_shared<RecordingOrchestrator>();
    backup = std::make_shared<NoBackup>();
    docker->presence = setup.presence;
    if (!setup.failing.empty()) docker->failing = {setup.failing};
    backup->databaseRunFails = setup.databaseRunFails;
    auto service = ContainerService();
    service.ServiceUuid = "svc-1";
    service.ServiceId = "db";
    if (setup.withPort) service.Ports = {Port(5432)};
    if (setup.withLink) service.Links = {openapi::ListServicesResponseServiceLink{}};
    CronEntry cron;
    cron.ContainerId = id;
    cron.Status = setup.status;
    if (setup.database) cron.BackupInfo.DatabaseBackupConfigurationUuid = "dbc-1";
    Handler().CronRun(service, cron);
    EXPECT_EQ(docker->Steps(), c.steps) << c.name;
    EXPECT_EQ(backup->steps, c.backupSteps) << c.name;
    EXPECT_TRUE(orchestrator->reports.empty()) << c.name;
    if (c.cronEnd.empty()) {
      EXPECT_TRUE(orchestrator->cronEnds.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(orchestrator->cronEnds.size(), 1u) << c.name;
    const Report& end = orchestrator->cronEnds[0];
    EXPECT_FALSE(end.success) << c.name;
    EXPECT_EQ(end.message, c.cronEnd) << c.name;
    EXPECT_EQ(end.headers.at("x-job-id"), "job-1") << c.name;
    EXPECT_FALSE(end.headers.contains("x-job-name")) << c.name;
  }
}

TEST_F(ServiceHandlerTest, ADatabaseRunReachesTheFirstPortOnLocalPort3333) {
  auto service = ContainerService();
  service.ServiceId = "db";
  service.EnvironmentUuid = "env-1";
  service.Ports = {Port(5432), Port(9187)};
  service.Replicas = {TheReplica()};
  openapi::ListServicesResponseServiceLink ordinary;
  ordinary.ToServicePort = 80;
  service.Links = {ordinary};
  CronEntry cron;
  cron.ContainerId = "0a1b2c3d-job-cron-0000000b";
  cron.BackupInfo.DatabaseBackupConfigurationUuid = "dbc-1";
  Handler().CronRun(service, cron);
  ASSERT_EQ(docker->reloadedLinks.size(), 1u);
  const auto& link = docker->reloadedLinks[0];
  EXPECT_EQ(link.ToServicePort, 5432);
  EXPECT_EQ(link.LocalExposedPort, 3333);
  EXPECT_EQ(link.ToServiceProtocol, "tcp");
  EXPECT_EQ(link.ToServiceId, "db");
  EXPECT_EQ(link.EnvironmentUuid, "env-1");
  ASSERT_EQ(link.Replicas.size(), 1u);
  EXPECT_EQ(link.Replicas[0].ContainerId, TheReplica().ContainerId);
}

// A check of `retries` attempts after its window, each run bounded by a 1 s time-out.
openapi::ServiceHealthCheck TimedCheck(std::string name, int retries) {
  openapi::ServiceHealthCheck check;
  check.Name = std::move(name);
  check.TimeoutSeconds = 1;
  check.Retries = retries;
  return check;
}

TEST(StartupHealthChecks, AHungCheckIsEndedByItsTimeOutAndCountsAsAFailedAttempt) {
  RecordingDocker docker;
  docker.execHangs = true;
  const openapi::ServiceHealthCheck check = TimedCheck("hangs", 2);
  int pauses = 0;
  auto started = std::chrono::steady_clock::now();
  auto result = executeHealthChecks(docker, "c", {{.check = check, .shown = check.Exec.Command}},
                                    [&](std::chrono::nanoseconds) {
                                      ++pauses;
                                      return true;
                                    });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "health check hangs failed");
  EXPECT_THAT(docker.Steps(), ElementsAre("exec", "exec"));
  EXPECT_EQ(pauses, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A pause cut short (the process is stopping) ends the check: neither the rest of the window
// nor the retries hold the run.
TEST(StartupHealthChecks, APauseCutShortEndsTheCheckWithoutRetries) {
  RecordingDocker docker;
  docker.execHangs = true;
  openapi::ServiceHealthCheck check = TimedCheck("slow", 3);
  check.InitialDelaySeconds = 100;
  auto result = executeHealthChecks(docker, "c", {{.check = check, .shown = check.Exec.Command}},
                                    [](std::chrono::nanoseconds) { return false; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "health check slow failed");
  EXPECT_THAT(docker.Steps(), ElementsAre("exec"));
}

TEST(StartupHealthChecks, TheInitialDelayIsAPollingWindowNotAWait) {
  RecordingDocker docker;
  openapi::ServiceHealthCheck check;
  check.Name = "ready";
  check.InitialDelaySeconds = 60;
  int pauses = 0;
  auto result = executeHealthChecks(docker, "c", {{.check = check, .shown = check.Exec.Command}},
                                    [&](std::chrono::nanoseconds) {
                                      ++pauses;
                                      return true;
                                    });
  EXPECT_TRUE(result.has_value());
  EXPECT_THAT(docker.Steps(), ElementsAre("exec"));  // the first probe runs at once and passes
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace kestovan::servicehandler
