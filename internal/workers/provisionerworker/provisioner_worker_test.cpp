/*
 * Feeds JSON messages straight to the worker's handler and checks the claims, command lines,
 * reports and log lines that follow. Start is not called, so no stream is opened. Two recording
 * fakes stand in for the orchestrator and the executor; they lock because launch and stop tasks
 * call them from other threads. A test scripts the fakes, calls MakeWorker, then Deliver, which
 * returns once the started tasks are done, so the records can be read as final. One test runs a
 * real shell, and one makes thread creation fail.
 */
#include "internal/workers/provisionerworker/provisioner_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/task.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::provisionerworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Running puts this token into each job, and the tests search logs and reports for it to prove the
// masking.
constexpr std::string_view kToken = "s3cr3t-t0ken";

// The orchestrator as this role sees it: scripted answers, recorded calls.
class RecordingOrchestrator final : public OrchestratorClient {
 public:
  // Scripted answers, set by the tests while no task is running, hence plain public fields without
  // an accessor.
  std::vector<openapi::EnvironmentGroupServerInit> held;
  std::optional<Error> listError;
  std::optional<Error> claimError;

  Result<> ClaimEnvironmentGroupServerInit(
      const openapi::ClaimEnvironmentGroupServerInitRequest& request) override {
    std::lock_guard lock(mu_);
    // Recorded before the scripted error is looked at, so a refused claim shows up in claims()
    // too.
    claims_.push_back(request.JobId + "/" + request.WorkerId);
    if (claimError) return Fail(*claimError);
    return {};
  }
  Result<std::vector<openapi::EnvironmentGroupServerInit>> ListEnvironmentGroupServerInitsByWorker(
      std::string_view workerId) override {
    std::lock_guard lock(mu_);
    listedFor_.emplace_back(workerId);
    if (listError) return Fail(*listError);
    return held;
  }
  Result<> UpdateEnvironmentDeleteStatus(
      const openapi::UpdateInstanceStatusRequest& request) override {
    std::lock_guard lock(mu_);
    deleteReports_.push_back(request);
    return {};
  }
  Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest& request,
      const orchestrator::EnvironmentServerInfo& result) override {
    std::lock_guard lock(mu_);
    initReports_.emplace_back(request, result);
    return {};
  }

  // The accessors return copies made under the lock, so a test never walks a vector that a task is
  // appending to.
  std::vector<std::string> claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  std::vector<std::string> listedFor() const {
    std::lock_guard lock(mu_);
    return listedFor_;
  }
  std::vector<openapi::UpdateInstanceStatusRequest> deleteReports() const {
    std::lock_guard lock(mu_);
    return deleteReports_;
  }
  std::vector<std::pair<openapi::UpdateInstanceStatusRequest, orchestrator::EnvironmentServerInfo>>
  initReports() const {
    std::lock_guard lock(mu_);
    return initReports_;
  }

 private:
  // Mutable because the const accessors lock it as well.
  mutable std::mutex mu_;
  std::vector<std::string> claims_, listedFor_;
  std::vector<openapi::UpdateInstanceStatusRequest> deleteReports_;
  std::vector<std::pair<openapi::UpdateInstanceStatusRequest, orchestrator::EnvironmentServerInfo>>
      initReports_;
};

// Records each command line; fails the lines that contain a scripted text.
class RecordingExecutor final : public CommandExecutor {
 public:
  struct Failure {
    std::string when;  // fails lines containing this
    std::string error;
    // nullopt means there is no standard error at all, which is shown as <nil>; an empty text
    // would show as nothing.
    std::optional<std::string> errorOutput;
  };
  std::vector<Failure> failures;

  roleworker::CommandOutput ExecuteCommand(std::string_view commandLine) override {
    std::lock_guard lock(mu_);
    // The line is kept before any failure is applied, so failed commands are counted in lines() as
    // well.
    lines_.emplace_back(commandLine);
    // The first failure whose text occurs in the line wins. "/opt/stop" and "/opt/launch" are
    // enough to tell the two commands apart.
    for (const auto& failure : failures) {
      if (commandLine.find(failure.when) != std::string_view::npos) {
        return {Error(failure.error), std::string(), failure.errorOutput};
      }
    }
    return {std::nullopt, std::string(), std::string()};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A pending job that fits the default worker: 1 of 4 CPU, 2 of 8 memory, 20 of 100 disk. The
// capacity values are texts, as the decoder refuses numbers there.
json Running(std::string id, std::string group, std::string status = "PENDING") {
  return {{"id", id},
          {"status", status},
          {"desiredState", "DEPLOYED"},
          {"environmentGroupUuid", group},
          {"serverInstanceAccessToken", kToken},
          {"privateIp", "10.0.0.5"},
          {"installScriptUrl", "https://scripts.example"},
          {"installScriptVersion", "v1.2"},
          {"workerUrl", "https://worker.example/bin"},
          {"cpu", "1"},
          {"memory", "2"},
          {"disk", "20"}};
}

// The default stopped server is an empty object; it decodes to an empty id, so the handler goes on
// to the running server.
json Entry(json running, json stopped = json::object()) {
  return {{"environmentGroupUuid", running.value("environmentGroupUuid", "")},
          {"runningServerInstance", running},
          {"stoppedServerInstance", stopped},
          {"jwt", "entry-jwt"}};
}

std::string Message(std::vector<json> entries) {
  return json{{"environmentGroupServers", entries}}.dump();
}

// Sets the capacity fields only, which is all that hasEnoughResources reads, whether the job is a
// held one or the one asking for room.
openapi::EnvironmentGroupServerInit HeldJob(std::string cpu, std::string memory = "0",
                                            std::string disk = "0") {
  openapi::EnvironmentGroupServerInit job;
  job.Cpu = std::move(cpu);
  job.Memory = std::move(memory);
  job.Disk = std::move(disk);
  return job;
}

class ProvisionerTest : public ::testing::Test {
 protected:
  // The fakes exist before any worker does, so a test can script them before or after MakeWorker.
  ProvisionerTest() {
    orchestrator_ = std::make_shared<RecordingOrchestrator>();
    executor_ = std::make_shared<RecordingExecutor>();
  }

  // launchCommand_ and realCommands_ are read here, so a test that changes them must do so before
  // this call. The worker gets the fixture's own job manager, which lets Deliver wait on it.
  Worker& MakeWorker(std::string cpu = "4", std::string memory = "8", std::string disk = "100",
                     bool ignoreIncus = false) {
    Settings settings{.ServerLaunchCmd = launchCommand_,
                      .ServerStopCmd = "/opt/stop",
                      .JwtSecret = "jwt-secret",
                      .TotalCpu = std::move(cpu),
                      .TotalMemory = std::move(memory),
                      .TotalDisk = std::move(disk),
                      .IgnoreIncus = ignoreIncus};
    std::shared_ptr<CommandExecutor> executor = executor_;
    if (realCommands_) executor = std::make_shared<CommandExecutorImpl>(std::chrono::minutes(1));
    worker_.emplace(std::move(settings), orchestrator_, std::move(executor),
                    std::map<std::string, std::string>{}, "worker-1", orchestrator::SSEClient{},
                    jobs_);
    return *worker_;
  }

  // Delivers one message and waits for the launches and stops it started.
  void Deliver(const std::string& message) {
    worker_->handleProvisionningMessage(message);
    // The handler returns as soon as the tasks are started. Each task holds its group's key until
    // it ends, so an empty manager means that the commands have run and the reports are in.
    jobs_.WaitUntilEmpty();
  }

  test_support::LogCapture logs_;
  jobmanager::Manager jobs_;
  std::shared_ptr<RecordingOrchestrator> orchestrator_;
  std::shared_ptr<RecordingExecutor> executor_;
  // The launch command, run through the shell when `realCommands_` says so.
  std::string launchCommand_ = "/opt/launch";
  bool realCommands_ = false;
  // Declared last and so destroyed first, while the job manager, the fakes and the log capture
  // that its tasks use still exist.
  std::optional<Worker> worker_;
};

TEST(ParseCapacityTest, DecimalNumbersParseAndAnythingElseCountsZero) {
  struct Case {
    std::string text;
    double want;
  };
  // The two blanks fail for different reasons: " 4" does not start as a number, while "4 " parses
  // as 4 but leaves a character over.
  const Case cases[] = {
      {"4", 4},
      {"1.5", 1.5},
      {"+0.5", 0.5},
      {"1e3", 1000},
      {".5", 0.5},
      {"", 0},
      {"abc", 0},
      {" 4", 0},
      {"4 ", 0},
      {"4GB", 0},
      {"0x10", 0},
      {"1e400", 0},
      {"+-1", 0},
      {"1,5", 0},
      // Not finite or negative: a sum with one of them would refuse or admit every job.
      {"nan", 0},
      {"NaN", 0},
      {"inf", 0},
      {"-Infinity", 0},
      {"-2", 0},
      {"-0.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCapacity(c.text), c.want) << c.text;
}

TEST_F(ProvisionerTest, OneHeldJobWithABadNumberDoesNotBlockEveryLaunch) {
  Worker& worker = MakeWorker("4", "8", "100");
  // The first job counts as 0 throughout, so the sums are 1+3 CPU, 0+8 memory and 0+100 disk, each
  // exactly the total. Added as they stand, the nan and the inf would make their comparisons fail.
  orchestrator_->held = {HeldJob("nan", "-100", "inf"), HeldJob("1")};
  auto fits = worker.hasEnoughResources(HeldJob("3", "8", "100"));
  ASSERT_TRUE(fits.has_value());
  EXPECT_TRUE(*fits);
}

TEST_F(ProvisionerTest, CapacityCountsHeldJobsAndEqualityFits) {
  Worker& worker = MakeWorker("4", "8", "100");
  // Held in total: 3.5 CPU, 1 memory ("letters" counts as 0) and 20 disk. That leaves 0.5 CPU and
  // 7 memory, so the third case fails on memory alone with 1 + 7.5 = 8.5 against 8.
  orchestrator_->held = {HeldJob("1.5", "1", "10"), HeldJob("2", "letters", "10")};
  struct Case {
    std::string cpu, memory;
    bool fits;
  };
  const Case cases[] = {
      {"0.5", "7", true},   // 1.5 + 2 + 0.5 = 4 and 1 + 0 + 7 = 8: equality fits
      {"0.6", "1", false},  // CPU over by 0.1
      {"0.5", "7.5", false},
      {"0.5", "many", true},  // memory that does not parse counts 0
  };
  for (const auto& c : cases) {
    // No disk is asked for, so only CPU and memory decide.
    auto init = HeldJob(c.cpu, c.memory, "0");
    auto fits = worker.hasEnoughResources(init);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(*fits, c.fits) << c.cpu << " " << c.memory;
  }
  EXPECT_THAT(orchestrator_->listedFor(), ::testing::Each(std::string("worker-1")));
  // This line comes from the second case: 3.5 + 0.6 CPU is over 4, and the other two resources are
  // listed although they fit.
  EXPECT_TRUE(logs_.Contains(
      "[RESOURCES] Capacity check failed: CPU 3.50+0.60/4.00, Memory 1.00+1.00/8.00, "
      "Disk 20.00+0.00/100.00"));
}

TEST_F(ProvisionerTest, APendingJobThatFitsIsClaimedLaunchedAndReportedWithoutVerdict) {
  // The launch reads this process-wide URL when it builds its line, so it is set before the
  // message is delivered.
  orchestrator::SetOrchestratorUrl("http://orchestrator:8080");
  MakeWorker();
  json running = Running("job-1", "group-1");
  // Shell syntax and a single quote in the values: each must still reach the command as one word.
  running["privateIp"] = "10.0.0.5; rm -rf /";
  running["workerUrl"] = "https://it's.example";
  Deliver(Message({Entry(running)}));

  EXPECT_THAT(orchestrator_->claims(), ElementsAre("job-1/worker-1"));
  // The quote in the worker URL closes the quoted word, adds an escaped quote and opens the word
  // again; the backslash is doubled only for the C++ literal.
  EXPECT_THAT(executor_->lines(),
              ElementsAre("/opt/launch --environment-group-uuid='group-1' "
                          "--server-instance-token='s3cr3t-t0ken' "
                          "--private-ip='10.0.0.5; rm -rf /' "
                          "--orchestrator-url='http://orchestrator:8080' "
                          "--worker-url='https://it'\\''s.example' "
                          "--kestovan-script-url='https://scripts.example/v1.2' --cpu='1' "
                          "--memory='2' --root-size='20'"));
  auto reports = orchestrator_->initReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first.Jwt, "entry-jwt");
  EXPECT_EQ(reports[0].first.JobId, "job-1");
  EXPECT_EQ(reports[0].first.EnvironmentGroupUuid, "group-1");
  // Both fields stay empty: a launch command that succeeds does not yet say that the server is up.
  EXPECT_EQ(reports[0].second.Error, "");
  EXPECT_EQ(reports[0].second.WireguardPublicKey, "");

  EXPECT_TRUE(logs_.Contains("[SSE] Successfully claimed job job-1 for worker worker-1"));
  EXPECT_TRUE(logs_.Contains("[SSE] Received pending group environments: group-1"));
  // Compared only up to the token's place, where the mask must stand.
  EXPECT_TRUE(
      logs_.Contains("[LAUNCH] Executing command: /opt/launch "
                     "--environment-group-uuid='group-1' --server-instance-token='****' "));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(kToken)));
}

TEST_F(ProvisionerTest, AFailedLaunchIsReportedWithTheTokenMasked) {
  MakeWorker();
  // The token sits in the middle of the output, so the words on both sides show that nothing but
  // the token was replaced.
  executor_->failures = {
      {"/opt/launch", "exit status 3", "cannot reach " + std::string(kToken) + " host"}};
  Deliver(Message({Entry(Running("job-1", "group-1"))}));

  auto reports = orchestrator_->initReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second.Error, "exit status 3: cannot reach **** host");
  EXPECT_TRUE(logs_.Contains("[LAUNCH] Error: exit status 3: cannot reach **** host"));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(kToken)));
}

// The runner keeps the first 1 MiB of the standard error: a token that this limit cuts is
// masked as well as a whole one.
TEST_F(ProvisionerTest, ATokenCutByTheErrorOutputLimitIsMaskedToo) {
  // 1 MiB less 10 bytes of filler, then the token from the command line.
  launchCommand_ =
      "sh -c 'head -c 1048566 /dev/zero | tr \"\\0\" x >&2; "
      "for a; do case $a in --server-instance-token=*) printf %s \"${a#*=}\" >&2;; esac; done; "
      "exit 3' launch";
  // The recording executor never cuts output, so the real runner is needed. In the command above,
  // the last word, launch, becomes $0 of sh -c, and the options that the worker appends are the
  // arguments the loop walks through. The loop prints what follows the first "=" of the token
  // option.
  realCommands_ = true;
  MakeWorker();
  Deliver(Message({Entry(Running("job-1", "group-1"))}));

  auto reports = orchestrator_->initReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].second.Error.starts_with("exit status 3: xxx"));
  // The 10 bytes left after the filler hold the first 10 of the token's 12 characters; the mask
  // must replace exactly these and follow the last x directly.
  EXPECT_TRUE(reports[0].second.Error.ends_with("x****"));
  // Searching for the whole token would prove nothing here, since the output never contains it;
  // the surviving part is what must be absent.
  const std::string cut(kToken.substr(0, 10));
  EXPECT_THAT(reports[0].second.Error, Not(HasSubstr(cut)));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(cut)));
}

TEST_F(ProvisionerTest, AnAbsentErrorOutputShowsAsNil) {
  MakeWorker();
  // No output at all, as opposed to an empty one: both the log and the report must say so.
  executor_->failures = {{"/opt/launch", "signal: killed", std::nullopt}};
  Deliver(Message({Entry(Running("job-1", "group-1"))}));
  EXPECT_TRUE(logs_.Contains("[LAUNCH] Error: signal: killed: <nil>"));
  ASSERT_EQ(orchestrator_->initReports().size(), 1u);
  EXPECT_EQ(orchestrator_->initReports()[0].second.Error, "signal: killed: <nil>");
}

// Each step puts one obstacle in the way and removes it before the next, so each log line has a
// single cause. New job and group ids keep the steps apart.
TEST_F(ProvisionerTest, EntriesThatAreNotLaunched) {
  MakeWorker();
  orchestrator_->claimError = Error("409 Conflict");
  Deliver(Message({Entry(Running("job-1", "group-1"))}));
  EXPECT_TRUE(logs_.Contains(
      "[SSE] Failed to claim job job-1 (another worker may have claimed it): 409 Conflict"));
  orchestrator_->claimError.reset();

  // Not pending, or no id: ignored before any capacity query.
  size_t queries = orchestrator_->listedFor().size();
  Deliver(Message({Entry(Running("job-2", "group-2", "DONE")), Entry(Running("", "group-3"))}));
  EXPECT_EQ(orchestrator_->listedFor().size(), queries);

  orchestrator_->listError = Error("boom");
  Deliver(Message({Entry(Running("job-4", "group-4"))}));
  EXPECT_TRUE(
      logs_.Contains("[SSE] Failed to check resources: failed to list running inits: boom"));
  orchestrator_->listError.reset();

  // 4 CPU held plus the 1 asked for makes 5 against a total of 4.
  orchestrator_->held = {HeldJob("4")};
  Deliver(Message({Entry(Running("job-5", "group-5"))}));
  EXPECT_TRUE(logs_.Contains(
      "[SSE] Not enough resources to handle job job-5 (env group group-5), skipping"));

  // The one claim is the refused one of job-1; the later entries were dropped before a claim was
  // tried. A refused claim leads to no report either.
  EXPECT_THAT(orchestrator_->claims(), ElementsAre("job-1/worker-1"));
  EXPECT_TRUE(executor_->lines().empty());
  EXPECT_TRUE(orchestrator_->initReports().empty());
}

TEST_F(ProvisionerTest, AGroupAlreadyInProgressIsNeitherClaimedNorLaunched) {
  MakeWorker();
  // Takes the group's key by hand, as a running launch or stop would hold it.
  ASSERT_TRUE(jobs_.TryAdd("group-1"));
  // Not through Deliver, which would wait for ever on the key this test holds itself.
  worker_->handleProvisionningMessage(Message({Entry(Running("job-1", "group-1"))}));
  EXPECT_TRUE(logs_.Contains("[LAUNCH] Environment group group-1 is already in progress"));
  jobs_.Remove("group-1");
  EXPECT_TRUE(orchestrator_->claims().empty());
  EXPECT_TRUE(executor_->lines().empty());
}

// While it lives, no task can start: the threads that wait idle for a task are kept busy, and
// no new thread can start (its stack cannot be mapped).
class ThreadsCannotStart {
 public:
  ThreadsCannotStart() {
    // A new task may be given to a waiting thread instead of a new one, so each idle thread gets a
    // task that blocks, until none is left.
    while (IdleTaskThreads() > 0) {
      // The lambda owns a share of the latch, because a blocked task may wake up only after this
      // object is gone.
      Spawn("idle thread kept busy", [released = released_] { released->wait(); });
    }
    ::pthread_getattr_default_np(&saved_);
    // The default attributes apply to the whole process. 2^46 bytes is a stack of 64 TiB, so
    // creating a thread fails.
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, size_t{1} << 46);
    ::pthread_setattr_default_np(&huge);
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
    // The blocked tasks are let go only after the normal stack size is back.
    released_->count_down();
  }

 private:
  std::shared_ptr<std::latch> released_ = std::make_shared<std::latch>(1);
  pthread_attr_t saved_;
};

TEST_F(ProvisionerTest, AClaimedJobWhoseTaskCannotStartIsReportedFailed) {
  MakeWorker();
  {
    // Lives only in this block, so threads can start again before the checks. Deliver is not
    // needed: without a task, the handler itself sends the report before it returns.
    ThreadsCannotStart noThreads;
    worker_->handleProvisionningMessage(Message({Entry(Running("job-1", "group-1"))}));
  }
  EXPECT_THAT(orchestrator_->claims(), ElementsAre("job-1/worker-1"));
  auto reports = orchestrator_->initReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first.JobId, "job-1");
  EXPECT_EQ(reports[0].first.Jwt, "entry-jwt");
  EXPECT_EQ(reports[0].second.Error, "cannot start the launch task");
  EXPECT_TRUE(logs_.Contains("Cannot start task launch group-1: "));
  // The key must be free although no task ran to release it, or the group could not be launched or
  // stopped again.
  EXPECT_FALSE(jobs_.HasJob("group-1"));
  EXPECT_TRUE(executor_->lines().empty());
}

TEST_F(ProvisionerTest, RedeployedStopsFirstAndAFailedStopEndsTheLaunch) {
  MakeWorker();
  json running = Running("job-1", "group-1");
  running["desiredState"] = "REDEPLOYED";
  Deliver(Message({Entry(running)}));
  auto lines = executor_->lines();
  // Both commands run one after the other on the same task, so their order in the record is
  // certain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/opt/stop --environment-group-uuid='group-1'");
  EXPECT_THAT(lines[1], HasSubstr("/opt/launch "));
  EXPECT_EQ(orchestrator_->initReports().size(), 1u);

  executor_->failures = {{"/opt/stop", "exit status 1", "busy"}};
  Deliver(Message({Entry(running)}));
  EXPECT_EQ(executor_->lines().size(), 3u);  // the stop only
  // Still the one report from the first delivery.
  EXPECT_EQ(orchestrator_->initReports().size(), 1u);
  EXPECT_TRUE(logs_.Contains("[DELETE] Error: exit status 1: busy"));
}

TEST_F(ProvisionerTest, StoppedServersOfThisWorkerOrOfNoneAreStopped) {
  MakeWorker();
  auto stopped = [](std::string id, std::string group, std::string worker) {
    return json{{"id", id},
                {"status", "PENDING"},
                {"parentJobId", "parent-" + id},
                {"workerId", worker},
                {"environmentGroupUuid", group}};
  };
  // The running jobs are pending and small enough to fit, so the absence of claims shows that a
  // stopped server ends its entry.
  Deliver(Message({
      Entry(Running("job-a", "group-a"), stopped("stop-a", "group-a", "")),
      Entry(Running("job-b", "group-b"), stopped("stop-b", "group-b", "worker-1")),
      // Another worker's stopped server: nothing at all for the entry, not even its launch.
      Entry(Running("job-c", "group-c"), stopped("stop-c", "group-c", "worker-2")),
  }));
  EXPECT_TRUE(orchestrator_->claims().empty());
  auto lines = executor_->lines();
  // Each stop runs on its own task, in no fixed order, so commands and reports are sorted before
  // they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("/opt/stop --environment-group-uuid='group-a'",
                                 "/opt/stop --environment-group-uuid='group-b'"));
  auto reports = orchestrator_->deleteReports();
  ASSERT_EQ(reports.size(), 2u);
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return a.JobId < b.JobId; });
  EXPECT_EQ(reports[0].Jwt, "entry-jwt");
  EXPECT_EQ(reports[0].JobId, "stop-a");
  EXPECT_EQ(reports[0].EnvironmentGroupUuid, "group-a");
  EXPECT_EQ(reports[0].ParentJobId, "parent-stop-a");
  EXPECT_TRUE(reports[0].Success);
  EXPECT_TRUE(logs_.Contains("[SSE] Received stopped group environment: group-a"));

  executor_->failures = {{"/opt/stop", "exit status 1", "no such server"}};
  Deliver(Message({Entry(Running("", ""), stopped("stop-d", "group-d", ""))}));
  EXPECT_TRUE(logs_.Contains("[DELETE] Failed to delete environment instance : exit status 1"));
  // Still the two reports from before: a failed stop sends none.
  EXPECT_EQ(orchestrator_->deleteReports().size(), 2u);
}

TEST_F(ProvisionerTest, WithIgnoreIncusNothingRunsButTheJobIsClaimedAndReported) {
  MakeWorker("4", "8", "100", /*ignoreIncus=*/true);
  json running = Running("job-1", "group-1");
  // REDEPLOYED makes the job pass through both the stop and the launch, so one delivery covers
  // both dry-run branches.
  running["desiredState"] = "REDEPLOYED";
  Deliver(Message({Entry(running)}));
  EXPECT_TRUE(executor_->lines().empty());
  EXPECT_THAT(orchestrator_->claims(), ElementsAre("job-1/worker-1"));
  ASSERT_EQ(orchestrator_->initReports().size(), 1u);
  EXPECT_EQ(orchestrator_->initReports()[0].second.Error, "");
  EXPECT_TRUE(logs_.Contains(
      "[DELETE] Ignoring Incus DELETE commands: /opt/stop --environment-group-uuid='group-1'"));
  EXPECT_TRUE(logs_.Contains("[LAUNCH] Ignoring Incus LAUNCH commands: /opt/launch "));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(kToken)));
}

TEST_F(ProvisionerTest, AnUndecodableMessageIsLoggedRedacted) {
  MakeWorker();
  // The cpu value is a number where a text is expected, so decoding fails. The payload also
  // carries a token, which must not reach the log with the error.
  Deliver(R"({"environmentGroupServers":[{"jwt":"entry-jwt","runningServerInstance":{"cpu":2}}]})");
  EXPECT_TRUE(logs_.Contains("[SSE] Failed to unmarshal event: "));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr("entry-jwt")));
  // The handler gave up before it looked at any entry, so no capacity was asked for.
  EXPECT_TRUE(orchestrator_->listedFor().empty());
}

}  // namespace
}  // namespace kestovan::provisionerworker
