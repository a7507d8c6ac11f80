#include "internal/docker/lifecycle/event_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>

#include "internal/base/task.hpp"
#include "internal/docker/engine/engine_client.hpp"
#include "internal/docker/lifecycle/health_check.hpp"
#include "internal/docker/lifecycle/restart_policy.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
using testing::RecordingOrchestrator;
using testing::WaitUntil;

// Job-id files go to a directory of this test program.
class DataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", dir_.path().c_str(), 1);
    metadata::Init();
  }

 private:
  test_support::TempDir dir_{"kestovan-listener"};
};
const auto* const kDataDir = ::testing::AddGlobalTestEnvironment(new DataDirEnvironment);

// A listener on its own task; the test advances its clock. Stopped, at the latest, when the
// test ends.
struct Listening {
  std::unique_ptr<DockerCLIInterface> engine;
  RecordingOrchestrator orchestrator;
  jobmanager::Manager jobs;
  std::atomic<int64_t> clockOffsetSeconds{0};
  std::unique_ptr<EventListener> listener;
  Context::CancelFunc cancel;
  std::atomic<bool> stopped{false};

  explicit Listening(std::unique_ptr<DockerCLIInterface> engine_to_use = nullptr)
      : engine(engine_to_use ? std::move(engine_to_use) : EngineClient::FromEnvironment().value()) {
    EventListener::Options options;
    options.jobs = &jobs;
    options.now = [this] {
      return std::chrono::system_clock::now() + std::chrono::seconds(clockOffsetSeconds.load());
    };
    options.resubscribePause = std::chrono::milliseconds(100);
    options.cronKeyPoll = std::chrono::milliseconds(50);
    options.reportTimeout = std::chrono::seconds(5);
    listener = std::make_unique<EventListener>(*engine, orchestrator, options);
    auto [ctx, cancelListening] = Context::WithCancel(Context::Background());
    cancel = cancelListening;
    Spawn("listener", [this, ctx] {
      listener->StartDockerEventListener(ctx);
      stopped = true;
    });
  }
  ~Listening() {
    Stop();
    // A listener that never ended would go on using the members freed here.
    if (!stopped) std::abort();
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // Other tests' containers must not reach this listener.
  void Stop() {
    cancel();
    EXPECT_TRUE(WaitUntil([this] { return stopped.load(); }));
  }
};

struct Names {
  std::string serviceUuid;
  std::string image;
};

Names Prepare(const harness::EngineRun& run) {
  auto registry = harness::Registry();
  EXPECT_TRUE(registry.has_value());
  orchestrator::SetJWT("token-for-events");
  return {run.token() + "-service", registry->marketplace + "/base:1"};
}

std::string Name(const harness::EngineRun& run, const std::string& middle) {
  return run.token() + "-" + middle + "-" + run.token();
}

// `docker run -d` of a labelled container; extra options before the image.
void RunLabelled(const harness::EngineRun& run, const Names& names, const std::string& name,
                 std::vector<std::string> options, std::vector<std::string> command) {
  std::vector<std::string> args = {
      "run",     "-d",
      "--name",  name,
      "--label", run.Label(),
      "--label", std::string("io.kestovan.service-uuid=") + names.serviceUuid};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(names.image);
  args.insert(args.end(), command.begin(), command.end());
  auto result = harness::Docker(args);
  ASSERT_EQ(result.status, 0) << result.err;
}

std::string EngineId(const std::string& name) {
  auto result = harness::Docker({"inspect", "-f", "{{.Id}}", name});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string id = result.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// The attempts of the last status report for `name`, or 0 before any.
int LastAttempts(Listening& l, const std::string& name) {
  auto reports = l.orchestrator.status(name);
  return reports.empty() ? 0 : static_cast<int>(reports.back().request.Attempts);
}

TEST(EventListener, RestartsWithinThePolicyGivesUpAndOpensANewWindow) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string name = Name(run, "restart");
  ASSERT_TRUE(metadata::SetContainerJobId(name, "job-restart"));
  SaveRestartPolicy(names.serviceUuid, {.IntervalMinutes = 10, .MaxRestarts = 3}, name).value();
  LogCapture logs;
  Listening l;

  RunLabelled(run, names, name, {}, {"sh", "-c", "sleep 1; exit 2"});
  ASSERT_TRUE(WaitUntil([&] { return l.orchestrator.status(name).size() >= 3; }));
  const std::string restarting = "[Events] Restarting container " + name + " (attempt ";
  const std::string gaveUp = "[Events] Container " + name +
                             " reached max restarts (3) in window (policy: {IntervalMinutes:10 "
                             "MaxRestarts:3}), will not restart.";
  ASSERT_TRUE(WaitUntil([&] { return logs.CountContaining(gaveUp) == 1; }));
  EXPECT_EQ(logs.CountContaining(restarting), 2u);

  auto reports = l.orchestrator.status(name);
  ASSERT_EQ(reports.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].request.Attempts, i + 1);
    EXPECT_FALSE(reports[i].request.Success);
    EXPECT_EQ(reports[i].request.Error, "Container exited with code 2");
    EXPECT_EQ(reports[i].headers, (OrchestratorClient::Headers{{"x-jwt-token", "token-for-events"},
                                                               {"x-job-id", "job-restart"}}));
  }

  // Ten minutes after the window opened, a new failure opens a new window: restarted twice
  // more, given up at the third failure of that window.
  l.clockOffsetSeconds = 10 * 60;
  ASSERT_EQ(harness::Docker({"start", name}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return logs.CountContaining(gaveUp) == 2; }));
  EXPECT_EQ(logs.CountContaining("[Events] Resetting retry window for container " + name), 1u);
  EXPECT_EQ(logs.CountContaining(restarting), 4u);
  // The report follows the log line: wait for it rather than read it at once.
  EXPECT_TRUE(WaitUntil([&] { return LastAttempts(l, name) == 6; })) << LastAttempts(l, name);

  // Started again within that window: the next failure gives up at once.
  ASSERT_EQ(harness::Docker({"start", name}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return logs.CountContaining(gaveUp) == 3; }));
  EXPECT_EQ(logs.CountContaining(restarting), 4u);
  EXPECT_TRUE(WaitUntil([&] { return LastAttempts(l, name) == 7; })) << LastAttempts(l, name);
  l.Stop();
}

TEST(EventListener, AManualStopMarkSwallowsOnlyItsOwnContainersEvent) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string name = Name(run, "manual");
  ASSERT_TRUE(metadata::SetContainerJobId(name, "job-manual"));
  SaveRestartPolicy(names.serviceUuid, {.IntervalMinutes = 10, .MaxRestarts = 1}, name).value();
  LogCapture logs;
  Listening l;
  const std::string ignored =
      "[Events] Ignoring event for container " + name + " due to manual stop";

  RunLabelled(run, names, name, {}, {"/usr/local/bin/kestovan-idle"});
  SetManualStopMark(name, EngineId(name));
  ASSERT_EQ(harness::Docker({"stop", name}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return logs.CountContaining(ignored) == 1; }));

  // A mark left from an earlier container of the same name does not hide this one's crash.
  ASSERT_EQ(harness::Docker({"rm", "-f", name}).status, 0);
  SetManualStopMark(name, "0123456789ab");
  RunLabelled(run, names, name, {}, {"sh", "-c", "exit 5"});
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.status(name).empty(); }));
  EXPECT_EQ(logs.CountContaining(ignored), 1u);
  const auto report = l.orchestrator.status(name).front();
  EXPECT_EQ(report.request.Attempts, 1);
  EXPECT_EQ(report.request.Error, "Container exited with code 5");
  EXPECT_FALSE(ConsumeManualStopMark(name, EngineId(name)));
  l.Stop();
}

TEST(EventListener, SideTasksFallUnderTheirMainContainer) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string main = Name(run, "side");
  ASSERT_TRUE(metadata::SetContainerJobId(main, "job-side"));
  SaveRestartPolicy(names.serviceUuid, {.IntervalMinutes = 10, .MaxRestarts = 1}, main).value();
  LogCapture logs;
  Listening l;

  const std::string done = main + "-side-task-done";
  RunLabelled(run, names, done, {"--label", "io.kestovan.side-task-name=done"},
              {"sh", "-c", "exit 0"});
  ASSERT_TRUE(WaitUntil([&] {
    return logs.CountContaining("[Events] Side task done for container " + done +
                                " exited normally, ignoring") == 1;
  }));

  const std::string failing = main + "-side-task-batch";
  RunLabelled(run, names, failing, {"--label", "io.kestovan.side-task-name=batch"},
              {"sh", "-c", "exit 2"});
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.status(main).empty(); }));
  const auto report = l.orchestrator.status(main).front();
  EXPECT_EQ(report.request.ContainerId, main);
  EXPECT_EQ(report.request.Error, "Side task batch failed: Container exited with code 2");
  EXPECT_EQ(report.headers.at("x-job-id"), "job-side");
  EXPECT_TRUE(l.orchestrator.status(failing).empty());
  l.Stop();
}

TEST(EventListener, AMemoryKillIsReported) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string name = Name(run, "oom");
  ASSERT_TRUE(metadata::SetContainerJobId(name, "job-oom"));
  SaveRestartPolicy(names.serviceUuid, {.IntervalMinutes = 10, .MaxRestarts = 1}, name).value();
  Listening l;

  // The engine may send a killed main process's "die" before its "oom", and then never marks
  // the container as killed for memory. So a child is the one killed, and the main process
  // exits only once the "oom" is reported: its "die" then always carries the memory kill.
  const std::string exitMark = "/tmp/exit-now";
  RunLabelled(run, names, name, {"--memory", "8m", "--memory-swap", "8m"},
              {"sh", "-c", "tail /dev/zero; until [ -e " + exitMark + " ]; do sleep 1; done"});
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.status(name).empty(); }));
  EXPECT_EQ(l.orchestrator.status(name).front().request.Error,
            "Container stopped for unknown reason");
  ASSERT_EQ(harness::Docker({"exec", name, "touch", exitMark}).status, 0);
  // The kernel may kill in the container more than once before the main process exits (the
  // engine then sends an "oom" each time), so the memory kill is the last report, not the
  // second.
  const std::string memoryKill = "Container was killed by the OS due to memory exhaustion";
  ASSERT_TRUE(WaitUntil([&] {
    const auto reports = l.orchestrator.status(name);
    return reports.size() >= 2 && reports.back().request.Error == memoryKill;
  }));
  const auto reports = l.orchestrator.status(name);
  const auto& report = reports.back().request;
  EXPECT_EQ(report.Attempts, static_cast<int32_t>(reports.size()));
  EXPECT_FALSE(report.Success);
  l.Stop();
}

// A container the listener gave up on gets no health checks from the synchronisations that
// follow (every services delivery makes one), not even for changed checks: probes on the dead
// container would report a failure every interval or, with a removing check policy, take away
// its exit state and logs. Its re-creation or clean-up (the clean stop of its checks) brings
// them back.
TEST(EventListener, AContainerGivenUpGetsNoHealthChecksUntilItsCleanStop) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string name = Name(run, "givenup");
  ASSERT_TRUE(metadata::SetContainerJobId(name, "job-givenup"));
  SaveRestartPolicy(names.serviceUuid, {.IntervalMinutes = 10, .MaxRestarts = 1}, name).value();
  LogCapture logs;
  Listening l;
  testing::RecordingContainers containers;
  HealthChecker checker(*l.engine, containers, l.orchestrator);
  const std::string started = "[HealthCheck] Starting health checks for container " + name;
  openapi::ListServicesResponseService service;
  openapi::ServiceHealthCheck check;
  check.Name = "ready";
  check.Exec.Command = {"true"};
  check.Retries = 3;
  check.IntervalSeconds = 1;
  check.TimeoutSeconds = 30;
  service.HealthChecks = {check};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = name;
  replica.DesiredState = "DEPLOYED";

  RunLabelled(run, names, name, {}, {"/usr/local/bin/kestovan-idle"});
  checker.SyncHealthChecksForContainer(service, replica);
  ASSERT_EQ(logs.CountContaining(started), 1u);
  ASSERT_EQ(harness::Docker({"kill", name}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.status(name).empty(); }));
  EXPECT_FALSE(l.orchestrator.status(name).front().request.Success);

  checker.SyncHealthChecksForContainer(service, replica);
  auto changed = service;
  changed.HealthChecks[0].Retries = 5;
  checker.SyncHealthChecksForContainer(changed, replica);
  EXPECT_EQ(logs.CountContaining(started), 1u);

  StopHealthChecksForContainer(name, true);
  checker.SyncHealthChecksForContainer(service, replica);
  EXPECT_EQ(logs.CountContaining(started), 2u);
  StopHealthChecksForContainer(name, true);
  l.Stop();
}

TEST(EventListener, CronEndsAreReportedAlsoWhenTheirRunStillHoldsTheKey) {
  KESTOVAN_REQUIRE_ENGINE();
  harness::EngineRun run;
  const Names names = Prepare(run);
  const std::string done = Name(run, "nightly-cron");
  const std::string held = Name(run, "hourly-cron");
  ASSERT_TRUE(metadata::SetContainerJobId(done, "job-cron-1"));
  ASSERT_TRUE(metadata::SetContainerJobId(held, "job-cron-2"));
  LogCapture logs;
  Listening l;

  RunLabelled(run, names, done, {}, {"sh", "-c", "exit 0"});
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.cron(done).empty(); }));
  auto report = l.orchestrator.cron(done).front();
  EXPECT_EQ(report.serviceUuid, names.serviceUuid);
  EXPECT_TRUE(report.request.Success);
  EXPECT_EQ(report.request.Error, "");
  EXPECT_EQ(report.headers, (OrchestratorClient::Headers{{"x-jwt-token", "token-for-events"},
                                                         {"x-job-id", "job-cron-1"}}));

  // The cron run still holds the key when its container ends: the end waits for it.
  ASSERT_TRUE(l.jobs.TryAdd(held));
  RunLabelled(run, names, held, {}, {"sh", "-c", "exit 3"});
  ASSERT_TRUE(WaitUntil([&] {
    return logs.CountContaining("[Events] Container " + held + " is already in progress") == 1;
  }));
  EXPECT_TRUE(l.orchestrator.cron(held).empty());
  l.jobs.Remove(held);
  ASSERT_TRUE(WaitUntil([&] { return !l.orchestrator.cron(held).empty(); }));
  report = l.orchestrator.cron(held).front();
  EXPECT_FALSE(report.request.Success);
  EXPECT_EQ(report.request.Error, "Container exited with code 3");
  EXPECT_EQ(logs.CountContaining("[Cron] Container " + held + " exited with code 3"), 1u);
  l.Stop();
}

// An engine whose event stream ends: first the engine closes it after one event, then it
// fails; the third subscription stays open until cancelled.
class EndingEventStream : public EngineClient {
 public:
  EndingEventStream() : EngineClient(Endpoint{}) {}

  Result<> Events(const Context& ctx, const EventsOptions& options,
                  const std::function<bool(const EventMessage&)>& on_event) override {
    int call;
    {
      std::lock_guard lock(mu_);
      since_.push_back(options.Since);
      call = static_cast<int>(since_.size());
    }
    if (call == 1) {
      EventMessage event;
      event.Action = "die";
      event.Actor.Attributes = {{"name", "ending-stream-container"}};
      event.TimeNano = 1700000000123456789;
      on_event(event);
      return {};  // the engine ended the stream
    }
    if (call == 2) return Fail(Error("unexpected EOF"));
    ctx.Wait();
    return Fail(*ctx.Err());
  }

  std::vector<std::string> since() const {
    std::lock_guard lock(mu_);
    return since_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> since_;
};

TEST(EventListener, SubscribesAgainAfterTheStreamEndsFromTheLastEventSeen) {
  LogCapture logs;
  auto engine = std::make_unique<EndingEventStream>();
  auto* stream = engine.get();
  Listening l(std::move(engine));
  ASSERT_TRUE(WaitUntil([&] { return stream->since().size() == 3; }));
  l.Stop();

  EXPECT_EQ(logs.CountContaining("[Events] Started Docker event listener"), 3u);
  EXPECT_EQ(
      logs.CountContaining("[Events] Container ending-stream-container has no restart policy"), 1u);
  EXPECT_EQ(logs.CountContaining("[Events] Docker events channel closed"), 1u);
  EXPECT_EQ(logs.CountContaining("[Events] Docker event error: unexpected EOF"), 1u);
  EXPECT_EQ(logs.CountContaining("[Events] Docker event listener stopped: context canceled"), 1u);
  const auto since = stream->since();
  EXPECT_FALSE(since[0].empty());
  EXPECT_EQ(since[1], "1700000000.123456790");
  EXPECT_EQ(since[2], "1700000000.123456790");
}

// An engine that sends one event once `gate` ends, then keeps the stream open until cancelled.
class GatedEventStream : public EngineClient {
 public:
  GatedEventStream(Context gate, EventMessage event)
      : EngineClient(Endpoint{}), gate_(std::move(gate)), event_(std::move(event)) {}

  Result<> Events(const Context& ctx, const EventsOptions&,
                  const std::function<bool(const EventMessage&)>& on_event) override {
    gate_.Wait();
    if (!sent_.exchange(true)) on_event(event_);
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  Context gate_;
  EventMessage event_;
  std::atomic<bool> sent_{false};
};

TEST(EventListener, ACronEndWaitingForItsRunEndsWithTheListener) {
  LogCapture logs;
  const std::string name = "0a1b2c3d-nightly-cron-4e5f6a7b";
  EventMessage event;
  event.Action = "die";
  event.Actor.Attributes = {{"name", name}, {"io.kestovan.service-uuid", "cron-service"}};
  auto [gate, open] = Context::WithCancel(Context::Background());
  Listening l(std::make_unique<GatedEventStream>(gate, event));
  ASSERT_TRUE(l.jobs.TryAdd(name));
  open();
  ASSERT_TRUE(WaitUntil([&] {
    return logs.CountContaining("[Events] Container " + name + " is already in progress") == 1;
  }));

  // The run still holds the key: stopping the listener ends the wait (bounded at minutes)
  // before the listener returns.
  l.Stop();
  EXPECT_EQ(logs.CountContaining("[Events] Container " + name +
                                 " is still in progress, its end is not reported"),
            1u);
  EXPECT_TRUE(l.orchestrator.cron(name).empty());
  l.jobs.Remove(name);
}

}  // namespace
}  // namespace kestovan::docker
