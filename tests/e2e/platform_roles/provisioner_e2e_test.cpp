// The worker binary in the provisioner role against the fake orchestrator, with stub launch
// and stop commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/e2e/harness.hpp"
#include "tests/support/process/child_process.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using startup::ChildProcess;

// The stop helpers search the worker's whole standard error for this text, so it must be a string
// that cannot occur there for another reason.
constexpr std::string_view kToken = "srv-access-t0ken";
// The path without its query. The worker appends its filter, yet a wait for this path still finds
// the request, so requests are matched by path alone.
constexpr std::string_view kListPath = "/environments/list/subscribe";
constexpr std::string_view kClaim = "/environments/claim";
// The last segment must equal the --worker-id given in StartWorker, or the worker would ask for
// its held jobs under a path that has no route.
constexpr std::string_view kHeld = "/environments/worker/worker-1";
constexpr std::string_view kInitStatus = "/environments/environmentGroupServerInitStatus";
constexpr std::string_view kStopStatus = "/environments/environmentGroupServerStopStatus";

json Pending(std::string id, std::string group, std::string desired = "DEPLOYED") {
  return {{"id", id},
          {"status", "PENDING"},
          {"desiredState", desired},
          {"environmentGroupUuid", group},
          {"serverInstanceAccessToken", kToken},
          {"privateIp", "10.1.0.7"},
          {"installScriptUrl", "https://scripts.example"},
          {"installScriptVersion", "v2"},
          {"workerUrl", "https://bin.example/worker"},
          {"cpu", "0.5"},
          {"memory", "1"},
          {"disk", "10"}};
}

// An empty stopped object means that there is no server to stop. The token of the entry is the one
// its reports must carry.
json Entry(json running, json stopped = json::object()) {
  return {
      {"runningServerInstance", running}, {"stoppedServerInstance", stopped}, {"jwt", "entry-jwt"}};
}

// SetUp starts the orchestrator with answers that let every step succeed. A test first writes its
// stub commands and replaces routes, then calls StartWorker, pushes entries and ends with one of
// the two stop helpers or its own SIGTERM.
class ProvisionerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    stream_.emplace(orchestrator_->AddStream(std::string(kListPath)));
    // The jobs this worker already holds. Their CPUs add up to 3.5 and their disks to 20; the
    // memory that is no number counts as 0, so the sum is 1. The log line in the 409 test shows
    // these totals.
    orchestrator_->Route("GET", std::string(kHeld),
                         fake::Reply::Json(R"({"environmentGroupServerInits":[)"
                                           R"({"cpu":"1.5","memory":"1","disk":"10"},)"
                                           R"({"cpu":"2","memory":"letters","disk":"10"}]})"));
    orchestrator_->Route("PUT", std::string(kClaim), fake::Reply::Json("{}"));
    orchestrator_->Route("PUT", std::string(kInitStatus), fake::Reply::Json("{}"));
    orchestrator_->Route("PUT", std::string(kStopStatus), fake::Reply::Json("{}"));
  }

  // Starts the worker once its stub commands are in place.
  void StartWorker(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "ORCHESTRATOR_JWT_SECRET=platform-secret",
        "KESTOVAN_SERVER_LAUNCH_COMMAND=" + (dir_ / "launch").string(),
        "KESTOVAN_SERVER_STOP_COMMAND=" + (dir_ / "stop").string(),
        "TOTAL_CPU=4",
        "TOTAL_MEMORY=8",
        "TOTAL_DISK=100",
    };
    // The additions come last, and a process sees the first entry of a name, so they can bring new
    // names but cannot replace one of the defaults above.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The filter's value has a blank on purpose: the subscription must encode it as a plus sign.
    worker_ = std::make_unique<ChildProcess>(
        WORKER_BINARY,
        std::vector<std::string>{"--role=provisioner", "--api-orchestrator=" + orchestrator_->Url(),
                                 "--worker-id=worker-1", "--filter=zone=eu west"},
        env);
    // A push is made only once the worker is subscribed; the tests rely on this and do not wait
    // again.
    ASSERT_TRUE(stream_->WaitForConnections(1));
  }

  // Stops the worker with SIGTERM; returns its result.
  startup::ChildResult StopWorker() {
    // Wait returns the complete standard error, so log lines checked on the result need no further
    // waiting. The masking of the token is checked here for each test that stops this way.
    worker_->Signal(SIGTERM);
    startup::ChildResult result = worker_->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Received terminated, stopping worker"));
    EXPECT_THAT(result.err, HasSubstr("Stopping provisioner worker"));
    EXPECT_THAT(result.err, Not(HasSubstr(kToken)));
    return result;
  }

  // What holds the stop past its bound is given up: the worker logs what still runs and exits
  // with status 0 within the bound (2 s here).
  void ExpectStopWithinItsBound() {
    const auto stopAt = std::chrono::steady_clock::now();
    worker_->Signal(SIGTERM);
    // The "2s" in the message is the bound itself, so a caller must have started the worker with
    // KESTOVAN_STOP_TIMEOUT_SECONDS=2. The ten seconds on top are slack for a slow machine and
    // still far below the 300 seconds the hung script sleeps.
    ASSERT_TRUE(
        worker_->WaitForStderr("Stop: 1 job(s) still running after 2s, exiting", 1, 2s + 10s));
    startup::ChildResult result = worker_->Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s + 10s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr(kToken)));
  }

  // Destroyed in reverse order: the worker's handle first, then the stream and the server, and
  // last the directory with the stub commands.
  TempDir dir_;
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::optional<fake::Stream> stream_;
  std::unique_ptr<ChildProcess> worker_;
};

TEST_F(ProvisionerE2E, AJobThatFitsIsClaimedLaunchedAndReported) {
  RecordingCommand(dir_, "launch");
  RecordingCommand(dir_, "stop");
  StartWorker();
  json job = Pending("job-1", "group-1");
  job["privateIp"] = "10.1.0.7 it's";  // a blank and a quote: still one argument
  stream_->Push(EnvironmentGroupServersLine({Entry(job)}));

  // The report is the last step for a job, so after this wait the claim and the recorded launch
  // are already there to be read.
  auto report = WaitForRequest(*orchestrator_, "PUT", kInitStatus);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Get("x-jwt-token"), "entry-jwt");
  json body = json::parse(report->body);
  EXPECT_EQ(body["jobId"], "job-1");
  EXPECT_EQ(body["environmentGroupUuid"], "group-1");
  EXPECT_EQ(body["jwt"], "entry-jwt");
  EXPECT_FALSE(body.contains("success"));  // the server reports its own success
  EXPECT_FALSE(body.contains("error"));

  auto claim = WaitForRequest(*orchestrator_, "PUT", kClaim);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(json::parse(claim->body), (json{{"jobId", "job-1"}, {"workerId", "worker-1"}}));
  // The claim carries a token the worker signs itself, not the entry's. Two dots separate the
  // three parts of a signed JWT; a missing header gives an empty string and a count of 0.
  std::string processToken = claim->Get("x-jwt-token").value_or("");
  EXPECT_EQ(std::count(processToken.begin(), processToken.end(), '.'), 2) << processToken;

  // The outer matcher demands exactly one launch, the inner one these arguments in this order. The
  // script address joins installScriptUrl and installScriptVersion with a slash, and the disk size
  // is passed as --root-size.
  EXPECT_THAT(
      RecordedCalls(dir_ / "launch.args"),
      ElementsAre(ElementsAre(
          "--environment-group-uuid=group-1", "--server-instance-token=" + std::string(kToken),
          "--private-ip=10.1.0.7 it's", "--orchestrator-url=" + orchestrator_->Url(),
          "--worker-url=https://bin.example/worker",
          "--kestovan-script-url=https://scripts.example/v2", "--cpu=0.5", "--memory=1",
          "--root-size=10")));
  auto result = StopWorker();
  EXPECT_THAT(result.err,
              HasSubstr("[Provisioner] Listening on environments/list/"
                        "subscribe?filter%5Bzone%5D=eu+west with filters: map[zone:eu west], "
                        "capacity: cpu=4 memory=8 disk=100"));
  EXPECT_THAT(result.err, HasSubstr("--server-instance-token='****'"));
  auto subscribed = WaitForRequest(*orchestrator_, "GET", kListPath);
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_EQ(subscribed->target, "/environments/list/subscribe?filter%5Bzone%5D=eu+west");
}

TEST_F(ProvisionerE2E, AClaimAnswered409IsSkippedAndAJobOverCapacityIsNotClaimed) {
  RecordingCommand(dir_, "launch");
  RecordingCommand(dir_, "stop");
  orchestrator_->Route("PUT", std::string(kClaim), fake::Reply::Status("409 Conflict"));
  StartWorker();
  json tooBig = Pending("job-2", "group-2");
  tooBig["cpu"] = "0.6";  // 1.5 + 2 held: 4.1 does not fit into 4
  // job-1 needs 0.5 CPUs and fits exactly, so it is claimed and gets the 409; job-2 fails the
  // capacity check before any claim.
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1")), Entry(tooBig)}));
  ASSERT_TRUE(worker_->WaitForStderr("[SSE] Not enough resources to handle job job-2"));

  auto result = StopWorker();
  EXPECT_THAT(result.err, HasSubstr("[SSE] Failed to claim job job-1 (another worker may have "
                                    "claimed it): "));
  // The held CPUs still stand at 3.50 when job-2 is checked, so job-1, whose claim was refused,
  // takes no share of the capacity.
  EXPECT_THAT(result.err, HasSubstr("[RESOURCES] Capacity check failed: CPU 3.50+0.60/4.00, "
                                    "Memory 1.00+1.00/8.00, Disk 20.00+10.00/100.00"));
  // The single claim is the one for job-1. The missing launch.args file shows that the launch stub
  // did not run for either job.
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kClaim), 1u);
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kInitStatus), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "launch.args"));
}

TEST_F(ProvisionerE2E, AFailedLaunchIsReportedWithTheTokenMasked) {
  // The stub ends with status 3 and prints its second argument, which is the one with the token.
  // The secret thus comes back through the command's own output and must be masked both in the
  // report and in the log.
  RecordingCommand(dir_, "launch", false, 3, "cannot start server: $2");
  RecordingCommand(dir_, "stop");
  StartWorker();
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));

  auto report = WaitForRequest(*orchestrator_, "PUT", kInitStatus);
  ASSERT_TRUE(report.has_value());
  json body = json::parse(report->body);
  EXPECT_EQ(body["error"], "exit status 3: cannot start server: --server-instance-token=****");
  auto result = StopWorker();
  EXPECT_THAT(result.err, HasSubstr("[LAUNCH] Error: exit status 3: cannot start server: "
                                    "--server-instance-token=****"));
}

TEST_F(ProvisionerE2E, RedeployedStopsFirstAndAStoppedServerIsStopped) {
  RecordingCommand(dir_, "launch");
  RecordingCommand(dir_, "stop");
  StartWorker();
  json stopped = {{"id", "stop-9"},
                  {"status", "PENDING"},
                  {"parentJobId", "parent-9"},
                  {"environmentGroupUuid", "group-9"}};
  // The first entry asks for a stop followed by a launch of the same group. The second has a
  // pending job and a stopped server at once, and there the stop is done while the job is passed
  // over.
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1", "REDEPLOYED")),
                                             Entry(Pending("job-9", "group-9"), stopped)}));

  auto deleted = WaitForRequest(*orchestrator_, "PUT", kStopStatus);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->Get("x-jwt-token"), "entry-jwt");
  json body = json::parse(deleted->body);
  EXPECT_EQ(body["jobId"], "stop-9");
  EXPECT_EQ(body["parentJobId"], "parent-9");
  EXPECT_EQ(body["environmentGroupUuid"], "group-9");
  EXPECT_EQ(body["success"], true);
  // The two entries may finish in either order, so the launch of group-1 is awaited as well before
  // the recorded calls are read.
  ASSERT_TRUE(WaitForRequest(*orchestrator_, "PUT", kInitStatus).has_value());

  auto stops = RecordedCalls(dir_ / "stop.args");
  // Sorted because the stops of the two groups have no fixed order between them.
  std::sort(stops.begin(), stops.end());
  EXPECT_THAT(stops, ElementsAre(ElementsAre("--environment-group-uuid=group-1"),
                                 ElementsAre("--environment-group-uuid=group-9")));
  auto launches = RecordedCalls(dir_ / "launch.args");
  ASSERT_EQ(launches.size(), 1u);  // group-9's pending job is not looked at
  EXPECT_EQ(launches[0][0], "--environment-group-uuid=group-1");
  auto result = StopWorker();
  // For group-1 the stop ran before the launch.
  EXPECT_LT(result.err.find("[DELETE] Executing command: " + (dir_ / "stop").string() +
                            " --environment-group-uuid='group-1'"),
            result.err.find("[LAUNCH] Executing command: " + (dir_ / "launch").string() +
                            " --environment-group-uuid='group-1'"));
}

TEST_F(ProvisionerE2E, SigtermWhileALaunchRunsWaitsForItThenEndsWithStatusZero) {
  // With the gate the stub records its arguments and then waits for launch.release, so the test
  // decides how long the launch runs.
  RecordingCommand(dir_, "launch", /*gate=*/true);
  RecordingCommand(dir_, "stop");
  StartWorker();
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "launch.args"); }));

  worker_->Signal(SIGTERM);
  ASSERT_TRUE(worker_->WaitForStderr("Waiting for 1 in-progress job(s) to finish"));
  // The worker has taken the signal but the launch is still held at the gate, so there is nothing
  // to report yet.
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kInitStatus), 0u);
  // The temporary stream is closed at the end of this statement, so the newline reaches the
  // waiting stub at once.
  std::ofstream(dir_ / "launch.release").put('\n');
  startup::ChildResult result = worker_->Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  // The launch ended and was reported before the process ended.
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kInitStatus), 1u);
}

// A launch script that never ends: at the bound it is killed with its process group, and
// the launch it belonged to sends no report.
TEST_F(ProvisionerE2E, AStopWithAHungLaunchScriptEndsWithinItsBound) {
  const fs::path pid_file = dir_ / "launch.pid";
  // The file gets the pid of the background sleep, not of the script. Killing the script alone
  // would leave that process alive, so its end proves that the whole group was killed.
  dir_.Script("launch", "sleep 300 & echo $! > '" + pid_file.string() + "'\nwait\n");
  RecordingCommand(dir_, "stop");
  StartWorker({"KESTOVAN_STOP_TIMEOUT_SECONDS=2"});
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));
  // The shell creates the file before echo writes to it, so its existence is not enough: stoi
  // would throw on an empty text.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pid_file) && !ReadFile(pid_file).empty(); }));

  ExpectStopWithinItsBound();
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kInitStatus), 0u);
  const pid_t sleeper = std::stoi(ReadFile(pid_file));
  EXPECT_TRUE(WaitUntil([&] { return startup::ProcessEnded(sleeper); })) << sleeper;
}

// A report the orchestrator takes and never answers holds the stop only until the bound, not
// for the report's own time limit.
TEST_F(ProvisionerE2E, AStopWithAReportNeverAnsweredEndsWithinItsBound) {
  RecordingCommand(dir_, "launch");
  RecordingCommand(dir_, "stop");
  // The request is recorded although no answer follows, so the wait below succeeds while the
  // worker is still busy with its report.
  orchestrator_->Route("PUT", std::string(kInitStatus), fake::Reply::Hang());
  StartWorker({"KESTOVAN_STOP_TIMEOUT_SECONDS=2"});
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));
  ASSERT_TRUE(WaitForRequest(*orchestrator_, "PUT", kInitStatus).has_value());
  ExpectStopWithinItsBound();
}

// A launch script past its time limit is killed, and its time-out is the launch's failure.
TEST_F(ProvisionerE2E, ALaunchPastItsTimeLimitIsKilledAndReportedFailed) {
  // The output before the sleep must survive the kill: the error joins the time-out with what the
  // script wrote to standard error, including its line break.
  dir_.Script("launch", "echo starting >&2\nsleep 300\n");
  RecordingCommand(dir_, "stop");
  StartWorker({"KESTOVAN_PROVISIONER_COMMAND_TIMEOUT_SECONDS=1"});
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));
  auto report = WaitForRequest(*orchestrator_, "PUT", kInitStatus);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::parse(report->body)["error"], "timed out after 1s: starting\n");
  auto result = StopWorker();
  EXPECT_THAT(result.err, HasSubstr("[LAUNCH] Error: timed out after 1s: starting"));
}

TEST_F(ProvisionerE2E, WithIgnoreIncusNothingRunsButTheJobIsClaimedAndReported) {
  // No stub commands are written in this test, so the two command paths point to nothing. An
  // attempt to run one would fail and put an error into the report.
  StartWorker({"IGNORE_INCUS=1"});
  stream_->Push(EnvironmentGroupServersLine({Entry(Pending("job-1", "group-1"))}));
  auto report = WaitForRequest(*orchestrator_, "PUT", kInitStatus);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(json::parse(report->body).contains("error"));
  auto result = StopWorker();
  EXPECT_THAT(result.err, HasSubstr("[LAUNCH] Ignoring Incus LAUNCH commands: "));
}

// The environment has the capacity but no ORCHESTRATOR_JWT_SECRET. The role must end by itself
// with status 1, so RunChild waits for it without a signal, and no orchestrator is started because
// the run ends over the secret. The message is expected on standard output, as its entire content.
TEST(ProvisionerStartE2E, WithoutAJwtSecretTheRoleEndsAtRun) {
  startup::ChildResult result = startup::RunChild(
      WORKER_BINARY,
      {"--role=provisioner", "--api-orchestrator=http://127.0.0.1:9", "--worker-id=w"},
      {"TOTAL_CPU=4", "TOTAL_MEMORY=8", "TOTAL_DISK=100"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Cannot create JWT: empty signing secret\n");
}

}  // namespace
}  // namespace kestovan::e2e
