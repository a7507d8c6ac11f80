#include "internal/docker/lifecycle/health_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "internal/docker/engine/engine_client.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
using ::testing::ElementsAre;
using testing::RecordingContainers;
using testing::RecordingOrchestrator;
using ::testing::UnorderedElementsAre;
using testing::WaitUntil;

// A checker on the test engine; its check tasks end with it, before its peers go.
struct Rig {
  std::unique_ptr<EngineClient> engine = EngineClient::FromEnvironment().value();
  RecordingContainers containers;
  RecordingOrchestrator orchestrator;
  std::unique_ptr<HealthChecker> checker;

  Rig() {
    HealthChecker::Options options;
    options.defaultTimeout = std::chrono::seconds(1);
    options.defaultInterval = std::chrono::seconds(1);
    options.reportTimeout = std::chrono::seconds(5);
    checker = std::make_unique<HealthChecker>(*engine, containers, orchestrator, options);
  }
};

// A probe that is not meant to time out gets a limit far beyond what it takes: on a loaded
// machine an exec in the engine can take seconds, which must not read as a time-out.
openapi::ServiceHealthCheck Check(std::string name, std::vector<std::string> command,
                                  int32_t retries, std::string policy = "on-failure",
                                  int32_t timeoutSeconds = 30) {
  openapi::ServiceHealthCheck hc;
  hc.Name = std::move(name);
  hc.Exec.Command = std::move(command);
  hc.Exec.ExitCode = 0;
  hc.Retries = retries;
  hc.RestartPolicy = std::move(policy);
  hc.IntervalSeconds = 1;
  hc.TimeoutSeconds = timeoutSeconds;
  return hc;
}

// A running container of this run that the checks probe.
std::string StartIdleContainer(const harness::EngineRun& run, const std::string& middle) {
  auto registry = harness::Registry();
  EXPECT_TRUE(registry.has_value());
  const std::string name = run.token() + "-" + middle + "-" + run.token();
  auto started =
      harness::Docker({"run", "-d", "--name", name, "--label", run.Label(),
                       registry->marketplace + "/base:1", "/usr/local/bin/kestovan-idle"});
  EXPECT_EQ(started.status, 0) << started.err;
  return name;
}

std::vector<int32_t> Retries(const std::vector<RecordingOrchestrator::HealthReport>& reports,
                             size_t n) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < n && i < reports.size(); ++i) {
    out.push_back(reports[i].request.HealthCheckStatus.Retries);
  }
  return out;
}

TEST(HealthChecks, ProbesReportEveryOutcomeAndApplyThePolicyAtRetries) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const std::string container = StartIdleContainer(run, "probes");
  Rig rig;
  orchestrator::SetJWT("token-for-probes");

  openapi::ListServicesResponseService service;
  service.JobId = "job-probes";
  service.HealthChecks = {
      Check("ok", {"sh", "-c", "exit 0"}, 3),
      // Megabytes of output must not keep the command from ending.
      Check("chatty", {"sh", "-c", "yes kestovan | head -c 4000000; exit 0"}, 3),
      Check("bad", {"sh", "-c", "exit 3"}, 2, "on-failure"),
      // Timeout 0 takes the default deadline (1 s here), which the command outlives.
      Check("hang", {"sleep", "30"}, 3, "remove", 0),
      Check("flaky",
            {"sh", "-c",
             "n=$(cat /tmp/flaky 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/flaky; "
             "[ $n -ge 3 ]"},
            5),
  };
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = container;
  replica.DesiredState = "DEPLOYED";
  rig.checker->SyncHealthChecksForContainer(service, replica);

  auto& o = rig.orchestrator;
  ASSERT_TRUE(WaitUntil([&] {
    return o.health(container, "hang").size() >= 4 && o.health(container, "bad").size() >= 3 &&
           o.health(container, "flaky").size() >= 3 && !o.health(container, "ok").empty() &&
           !o.health(container, "chatty").empty();
  }));
  StopHealthChecksForContainer(container, true);

  const auto ok = o.health(container, "ok").front();
  EXPECT_TRUE(ok.request.HealthCheckStatus.Success);
  EXPECT_EQ(ok.request.HealthCheckStatus.ExitCode, 0);
  EXPECT_EQ(ok.request.HealthCheckStatus.Retries, 0);
  EXPECT_FALSE(ok.request.HealthCheckStatus.IsTimeout);
  EXPECT_EQ(ok.request.Jwt, "token-for-probes");
  EXPECT_EQ(ok.request.JobId, "job-probes");
  EXPECT_EQ(ok.headers, (OrchestratorClient::Headers{{"x-jwt-token", "token-for-probes"},
                                                     {"x-job-id", "job-probes"}}));
  EXPECT_TRUE(o.health(container, "chatty").front().request.HealthCheckStatus.Success);

  // Retries 2: the second failure applies the policy and the count starts again.
  const auto bad = o.health(container, "bad");
  EXPECT_THAT(Retries(bad, 3), ElementsAre(1, 2, 1));
  EXPECT_EQ(bad[0].request.HealthCheckStatus.ExitCode, 3);
  EXPECT_FALSE(bad[0].request.HealthCheckStatus.Success);
  EXPECT_FALSE(bad[0].request.HealthCheckStatus.IsTimeout);

  const auto hang = o.health(container, "hang");
  EXPECT_THAT(Retries(hang, 4), ElementsAre(1, 2, 3, 1));
  EXPECT_TRUE(hang[0].request.HealthCheckStatus.IsTimeout);
  EXPECT_EQ(hang[0].request.HealthCheckStatus.ExitCode, -1);

  const auto flaky = o.health(container, "flaky");
  EXPECT_THAT(Retries(flaky, 3), ElementsAre(1, 2, 0));
  EXPECT_TRUE(flaky[2].request.HealthCheckStatus.Success);

  // "on-failure" only stops (the listener restarts); any other policy stops and removes.
  const auto stops = rig.containers.stops(container);
  ASSERT_FALSE(stops.empty());
  bool sawAutomatic = false, sawRemoval = false;
  for (const auto& stop : stops) {
    EXPECT_TRUE(stop.ignoreError);
    (stop.automaticRestart ? sawAutomatic : sawRemoval) = true;
  }
  EXPECT_TRUE(sawAutomatic);
  EXPECT_TRUE(sawRemoval);
}

// A service "job-<name>" whose one check "code" exits with the service's variable CODE (0 at
// first), and its deployed replica: an idle container of this run.
struct CodeCheckRun {
  explicit CodeCheckRun(const std::string& name) : container(StartIdleContainer(run, name)) {
    service.JobId = "job-" + name;
    service.HealthChecks = {Check("code", {"sh", "-c", "exit %CODE%"}, 100)};
    replica.ContainerId = container;
    replica.DesiredState = "DEPLOYED";
    rig.containers.SetVariable("CODE", "0");
  }

  harness::EngineRun run;
  const std::string container;
  Rig rig;  // after the run: its check tasks end before the container goes
  const std::string started = "[HealthCheck] Starting health checks for container " + container;
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
};

TEST(HealthChecks, SyncRunsInterpolatedCommandsAndRestartsOnlyWhenNeeded) {
  KESTOVAN_REQUIRE_ENGINE();
  CodeCheckRun code("sync");
  auto& [run, container, rig, started, service, replica] = code;
  LogCapture logs;
  auto& o = rig.orchestrator;

  // The raw text would fail ("exit %CODE%" is no number); the interpolated one succeeds. The
  // log shows the command as declared, since replaced values may be secrets.
  rig.checker->SyncHealthChecksForContainer(service, replica);
  ASSERT_TRUE(WaitUntil([&] { return !o.health(container, "code").empty(); }));
  EXPECT_TRUE(o.health(container, "code").front().request.HealthCheckStatus.Success);
  EXPECT_GE(
      logs.CountContaining("Executing command in container " + container + ": [sh -c exit %CODE%]"),
      1u);

  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 1u) << "the same checks leave the tasks alone";

  // A re-creation stops the checks with clean state; the next synchronisation brings them back.
  StopHealthChecksForContainer(container, true);
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 2u);

  // A changed variable changes the command that runs, hence the hash.
  rig.containers.SetVariable("CODE", "4");
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 3u);
  ASSERT_TRUE(WaitUntil([&] {
    auto reports = o.health(container, "code");
    return !reports.empty() && reports.back().request.HealthCheckStatus.ExitCode == 4;
  }));
  EXPECT_THAT(GetFailingHealthChecks(container), ElementsAre("code"));

  replica.DesiredState = "PAUSED";
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_TRUE(GetFailingHealthChecks(container).empty());
  EXPECT_GE(
      logs.CountContaining("[HealthCheck] Cleaning health check state for container " + container),
      1u);
  replica.DesiredState = "DEPLOYED";
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 4u);

  auto removed = service;
  removed.HealthChecks.clear();
  rig.checker->SyncHealthChecksForContainer(removed, replica);
  EXPECT_EQ(logs.CountContaining("[HealthCheck] All health checks removed for container " +
                                 container + ", stopping health checks"),
            1u);
  EXPECT_TRUE(GetFailingHealthChecks(container).empty());
}

// A run that filled the checks for its start-up checks hands them over: they are probed as
// given, and the service's variables are not read again.
TEST(HealthChecks, SyncWithFilledChecksProbesThemWithoutReadingTheVariablesAgain) {
  KESTOVAN_REQUIRE_ENGINE();
  CodeCheckRun code("filled");
  auto& [run, container, rig, started, service, replica] = code;
  LogCapture logs;
  auto filled = rig.checker->HealthChecksToRun(service, container);
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  ASSERT_EQ(rig.containers.interpolations(), 1u);

  // Read again, the variable would make the probe exit 4.
  rig.containers.SetVariable("CODE", "4");
  rig.checker->SyncHealthChecksForContainer(service, replica, *filled);
  EXPECT_EQ(rig.containers.interpolations(), 1u);
  auto& o = rig.orchestrator;
  ASSERT_TRUE(WaitUntil([&] { return !o.health(container, "code").empty(); }));
  EXPECT_TRUE(o.health(container, "code").front().request.HealthCheckStatus.Success);
  EXPECT_EQ(o.health(container, "code").front().request.HealthCheckStatus.ExitCode, 0);
  EXPECT_EQ(logs.CountContaining(started), 1u);

  // The handed checks are kept under the hashes a synchronisation that reads them computes.
  rig.containers.SetVariable("CODE", "0");
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 1u) << "the same checks leave the tasks alone";
  StopHealthChecksForContainer(container, true);
}

// An engine whose exec commands never end: each probe waits in the attach until its deadline.
// Records the threads the probes run on.
class HangingExecEngine : public EngineClient {
 public:
  HangingExecEngine() : EngineClient(Endpoint{}) {}

  Result<IDResponse> ContainerExecCreate(const Context&, const std::string&,
                                         const ExecConfig&) override {
    std::lock_guard lock(mu_);
    probeThreads_.insert(gettid());
    return IDResponse{.ID = "hanging-exec"};
  }
  Result<DemultiplexedOutput> ContainerExecAttach(const Context& ctx, const std::string&,
                                                  const ExecStartCheck&) override {
    ++attached_;
    ctx.Wait();
    --attached_;
    return Fail(*ctx.Err());
  }

  std::set<pid_t> probeThreads() const {
    std::lock_guard lock(mu_);
    return probeThreads_;
  }
  int attached() const { return attached_.load(); }

 private:
  mutable std::mutex mu_;
  std::set<pid_t> probeThreads_;  // guarded by mu_
  std::atomic<int> attached_{0};
};

TEST(HealthChecks, ProbesRunOnTheirCheckTaskWhichEndsWithTheChecker) {
  HangingExecEngine engine;
  RecordingContainers containers;
  RecordingOrchestrator orchestrator;
  HealthChecker::Options options;
  options.defaultTimeout = std::chrono::milliseconds(50);
  options.defaultInterval = std::chrono::milliseconds(50);
  options.reportTimeout = std::chrono::seconds(5);
  auto checker = std::make_unique<HealthChecker>(engine, containers, orchestrator, options);
  const std::string container = "hanging-probes-container";
  auto check = Check("hang", {"sleep", "30"}, 100, "on-failure", 0);
  check.IntervalSeconds = 0;
  checker->StartHealthChecksForContainer(container, {{.check = check, .shown = check.Exec.Command}},
                                         {}, {});

  ASSERT_TRUE(WaitUntil([&] { return orchestrator.health(container, "hang").size() >= 3; }));
  EXPECT_TRUE(orchestrator.health(container, "hang")[2].request.HealthCheckStatus.IsTimeout);
  EXPECT_EQ(engine.probeThreads().size(), 1u) << "every probe of a check runs on its one task";

  // Gone with its checker: no probe is left waiting on the engine.
  ASSERT_TRUE(WaitUntil([&] { return engine.attached() == 1; }));
  checker.reset();
  EXPECT_EQ(engine.attached(), 0);
  StopHealthChecksForContainer(container, true);
}

TEST(HealthChecks, CronContainersGetNoChecks) {
  Rig rig;
  LogCapture logs;
  openapi::ListServicesResponseService service;
  service.CronExpression = "*/5 * * * *";
  service.HealthChecks = {Check("code", {"true"}, 1)};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = "0a1b2c3d-job-cron-4e5f6a7b";
  replica.DesiredState = "DEPLOYED";
  rig.checker->SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining("Starting health checks"), 0u);
  EXPECT_TRUE(GetFailingHealthChecks(replica.ContainerId).empty());
}

TEST(HealthChecks, InterpolationReplacesKnownPlaceholdersOnly) {
  auto interpolation = interpolations::Interpolation::New();
  interpolation.Add("PORT", "8080");
  interpolation.Add("EMPTY", "");
  auto copies = InterpolateHealthChecks(
      interpolation, {Check("http", {"wget", "-q", "localhost:%PORT%/%EMPTY%%UNKNOWN%"}, 1)});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].check.Exec.Command,
              ElementsAre("wget", "-q", "localhost:8080/%EMPTY%%UNKNOWN%"));
  EXPECT_THAT(copies[0].shown, ElementsAre("wget", "-q", "localhost:%PORT%/%EMPTY%%UNKNOWN%"));
}

}  // namespace
}  // namespace kestovan::docker
