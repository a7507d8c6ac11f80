// The instance role under faults, through the worker binary (fixture in instance_e2e.hpp): a
// stream cut mid-line, an orchestrator that refuses reports or never answers, the worker
// killed in the middle of a deploy, a hash file that cannot be written, a data directory that
// is full or read-only, and a stop while runs are at work. Each case checks that nothing is lost
// and that the host converges.
#include <gmock/gmock.h>

#include <chrono>
#include <limits>
#include <set>

#include "instance_e2e.hpp"
#include "tests/support/engine/private_engine.hpp"
#include "tests/support/held_lock/script_holding_lock.hpp"
#include "tests/support/small_fs/small_fs.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstanceFaults : public InstanceE2E {
 protected:
  // The names of this run's containers and networks on the engine.
  std::set<std::string> Listed(const std::vector<std::string>& command,
                               const std::string& format) const {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--filter", "name=" + run_.token(), "--format", format});
    std::set<std::string> names;
    std::string out = harness::Docker(args).out;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) names.insert(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
  std::set<std::string> Containers() const { return Listed({"ps", "-a"}, "{{.Names}}"); }
  std::set<std::string> Networks() const { return Listed({"network", "ls"}, "{{.Name}}"); }

  // Reports whose body says success.
  size_t Successes() const {
    size_t n = 0;
    for (const auto& [job, body] : Reports()) n += body.value("success", false);
    return n;
  }
};

// A line cut by a broken connection is never handed on as a payload; the next connection's
// message deploys as usual.
TEST_F(InstanceFaults, AStreamCutMidLineLosesNothing) {
  const std::string web = Replica("web");
  StartWorker();
  const std::string line =
      "data: " + json{{"services", json::array({Service("job-1", web)})}, {"jwt", "t"}}.dump();
  services_->Push(line.substr(0, line.size() / 2));
  ASSERT_TRUE(services_->WaitUntilDrained());
  services_->Close(false);
  ASSERT_TRUE(worker_->WaitForStderr("Error reading SSE stream: "));
  services_->Push(line + "\n");
  ASSERT_TRUE(WaitUntil([&] { return Successes() == 1; }, 60s));
  EXPECT_TRUE(Running(web));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, Not(HasSubstr("Failed to unmarshal")));
  EXPECT_EQ(Reports().size(), 1u);
}

// A token that a header cannot carry is never stored: the stream connects again with the
// token kept, and so reads the next message, whose good token the following connection sends.
TEST_F(InstanceFaults, ATokenWithALineBreakNeverStopsTheStream) {
  StartWorker();
  const std::string received = "[SERVICE] Received 0 services";
  auto push = [&](const std::string& token, size_t messages) {
    services_->Push("data: " + json{{"services", json::array()}, {"jwt", token}}.dump() + "\n");
    return worker_->WaitForStderr(received, messages);
  };
  auto tokenOfConnection = [&](size_t n) -> std::optional<std::string> {
    size_t seen = 0;
    for (const auto& request : orchestrator_->Requests()) {
      if (request.method == "GET" && request.Path() == "/services/subscribe" && ++seen == n) {
        return request.Get("x-jwt-token");
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(push("message-token", 1));
  ASSERT_TRUE(push("jwt-bad\r\nX-Injected: 1", 2));
  services_->Close();
  ASSERT_TRUE(services_->WaitForConnections(2, 60s));
  EXPECT_EQ(tokenOfConnection(2), "message-token");

  ASSERT_TRUE(push("good-token", 3));
  services_->Close();
  ASSERT_TRUE(services_->WaitForConnections(3, 60s));
  EXPECT_EQ(tokenOfConnection(3), "good-token");
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("[Orchestrator] Keeping the stored token"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("jwt-bad")));
  EXPECT_THAT(stopped.err, Not(HasSubstr("invalid header name or value")));
}

// Refused reports are sent again: by the run's second check at once, and by every delivery
// until one goes through; after that the status cache keeps repeats out.
TEST_F(InstanceFaults, ReportsRefusedWith5xxAreSentAgainUntilOneGoesThrough) {
  const std::string web = Replica("web");
  orchestrator_->Route("PUT", "/services", fake::Reply::Status("503 Service Unavailable"));
  StartWorker();
  const json services = json::array({Service("job-1", web)});
  Deliver(services);
  // Both reports of the run must have been refused before the route changes: a loaded machine
  // can leave the second one in flight when the fake has recorded it, and it would then be
  // answered by the new route.
  ASSERT_TRUE(worker_->WaitForStderr("[Orchestrator] Failed to update service status", 2));

  orchestrator_->Route("PUT", "/services", fake::Reply::Status("204 No Content"));
  const size_t refused = Reports().size();
  ASSERT_TRUE(DeliverUntil(services, [&] { return Reports().size() == refused + 1; }));
  // Delivered again (until a run gets past a run still at work): the report that went through
  // is not repeated.
  const std::string load = "[SERVICE] Trying to load docker image";
  worker_->WaitForStderr(load, std::numeric_limits<size_t>::max(), 200ms);  // reads what is there
  const size_t loads = Occurrences(worker_->Stderr(), load);
  ASSERT_TRUE(
      DeliverUntil(services, [&] { return worker_->WaitForStderr(load, loads + 1, 200ms); }));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(Reports().size(), refused + 1);
  EXPECT_EQ(Reports().back().second, (json{{"containerId", web}, {"success", true}}));
}

// An orchestrator that takes the connections and never answers: the report's time limit ends
// the run, and a stop ends the worker although every stream waits for its first byte. The
// limit bounds the engine's calls too, so it leaves a loaded engine the time to start a
// container.
TEST_F(InstanceFaults, AnOrchestratorThatNeverAnswersHoldsNeitherRunsNorStop) {
  const std::string web = Replica("web");
  orchestrator_->Route("PUT", "/services", fake::Reply::Hang());
  StartWorker({"KESTOVAN_REQUEST_TIMEOUT_SECONDS=10"});
  Deliver(json::array({Service("job-1", web)}));
  ASSERT_TRUE(worker_->WaitForStderr("[Orchestrator] Failed to update service status", 1, 180s));
  EXPECT_TRUE(Running(web));

  for (auto* stream : {&*services_, &*init_, &*ssh_, &*topology_}) {
    stream->Refuse(fake::Reply::Hang());
    stream->Close(false);
  }
  ASSERT_TRUE(WaitUntil([&] { return services_->Connections() >= 2; }, 90s));
  const auto stopAt = std::chrono::steady_clock::now();
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
}

// A stop while a run waits on its start-up check: the run ends and reports, then the worker
// exits with status 0.
TEST_F(InstanceFaults, AStopWithARunInFlightLetsItFinishAndExitsZero) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  service["healthChecks"] = json::array({HealthCheck("slow", {"sh", "-c", "sleep 1"}, 3)});
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(worker_->WaitForStderr("[Docker] Starting container: " + web));
  worker_->Signal(SIGTERM);
  ASSERT_TRUE(worker_->WaitForStderr("Waiting for 1 in-progress job(s) to finish"));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].second, (json{{"containerId", web}, {"success", true}}));
}

// A stop while a run sits in a start-up check window far longer than the stop may take: the
// window ends when the stop begins, the run sends no report (the stop failed its check, not
// the container), and the worker exits with status 0 well within the bound.
TEST_F(InstanceFaults, AStopEndsAStartUpCheckWindowLongerThanItsBoundWithoutAReport) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  json never = HealthCheck("never", {"sh", "-c", "exit 1"}, 3);
  never["initialDelaySeconds"] = 100;
  service["healthChecks"] = json::array({never});
  StartWorker({"KESTOVAN_STOP_TIMEOUT_SECONDS=20"});
  Deliver(json::array({service}));
  ASSERT_TRUE(worker_->WaitForStderr("[Docker] Starting container: " + web));
  ASSERT_TRUE(WaitUntil([&] { return Running(web); }, 60s));
  const auto stopAt = std::chrono::steady_clock::now();
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 20s + 10s);
  EXPECT_THAT(stopped.err, Not(HasSubstr("still running after")));
  EXPECT_TRUE(Reports().empty());
}

// Killed in the middle of a deploy and started again: every replica ends up with one container
// and one sidecar, nothing else of the run is left, and the hash files are whole and describe
// what runs (a redelivery re-creates nothing). A temporary file the kill left beside one is
// never read.
TEST_F(InstanceFaults, KilledMidDeployAndStartedAgainItConverges) {
  const std::string one = Replica("one");
  const std::string two = Replica("two");
  json service = Service("job-1", one);
  service["replicas"].push_back(
      {{"containerId", two}, {"instanceUuid", kInstance}, {"desiredState", "DEPLOYED"}});
  for (auto& replica : service["replicas"]) {
    replica["ports"] = {{{"servicePort", 8080},
                         {"serviceMeshPort", harness::FreeHostPort()},
                         {"protocol", "tcp"},
                         {"isPublic", false}}};
  }
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(worker_->WaitForStderr("[Docker] Starting container: "));
  worker_->Signal(SIGKILL);
  worker_->Wait();
  worker_.reset();

  StartWorker();
  ASSERT_TRUE(DeliverUntil(json::array({service}), [&] { return Running(one) && Running(two); }));
  ASSERT_TRUE(WaitUntil([&] { return Successes() >= 2; }, 60s));
  const std::set<std::string> expected = {one, one + "-side-task-envoy-proxy", two,
                                          two + "-side-task-envoy-proxy"};
  EXPECT_EQ(Containers(), expected);
  EXPECT_EQ(Networks(), (std::set<std::string>{one, two}));
  std::map<std::string, std::string> ids;
  for (const auto& name : {one, two}) {
    const std::string hash = ReadFile(DataDir() / "containers" / name / "hash");
    EXPECT_THAT(hash, ::testing::MatchesRegex("[0-9]+\n")) << name;
    ids[name] = Inspect(name)["Id"];
  }
  Deliver(json::array({service}));
  ASSERT_TRUE(worker_->WaitForStderr("[SERVICE] Trying to load docker image", 4));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  for (const auto& name : {one, two}) EXPECT_EQ(Inspect(name)["Id"], ids[name]) << name;
}

// The engine restarted under the running worker (an engine of the test's own: the shared one
// must not restart): the event listener follows the new engine, and the replica the restart
// stopped is running again once the next messages come.
TEST_F(InstanceFaults, AnEngineRestartIsFollowedAndTheNextMessagesConverge) {
  auto privateEngine = harness::PrivateEngine::Start((dir_ / "engine").string());
  KESTOVAN_REQUIRE_PEER(privateEngine ? std::nullopt
                                      : std::optional(privateEngine.error().message()));
  // The harness, and the scoped socket the worker uses, now talk to the private engine.
  ::setenv("DOCKER_HOST", (*privateEngine)->Host().c_str(), 1);
  ASSERT_EQ(harness::Docker({"pull", ServiceImage() + ":1"}).status, 0);
  engine_->Stop();
  auto scoped = harness::ScopedEngine::Start((dir_ / "private.sock").string(), run_.token());
  ASSERT_TRUE(scoped.has_value()) << scoped.error().message();
  engine_ = std::move(*scoped);

  const std::string web = Replica("web");
  json service = Service("job-1", web);
  service["restartPolicy"] = {{"intervalMinutes", 10}, {"maxRestarts", 3}};
  const json services = json::array({service});
  StartWorker();
  Deliver(services);
  ASSERT_TRUE(WaitUntil([&] { return Successes() == 1; }, 60s));
  ASSERT_TRUE(Running(web));

  ASSERT_TRUE((*privateEngine)->Restart().has_value());
  EXPECT_TRUE(worker_->WaitForStderr("[Events] Started Docker event listener", 2));
  const bool converged = DeliverUntil(services, [&] { return Running(web); });
  auto stopped = StopWorker();
  EXPECT_TRUE(converged) << stopped.err;
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(Containers(), (std::set<std::string>{web}));
}

// A hash file that cannot be written after a start (a directory in its place refuses it as a
// full disk would): the run reports the failure, and the later deliveries keep the running
// container, from the hash kept in memory, until the file can be written again.
TEST_F(InstanceFaults, AHashThatCannotBeStoredRecreatesNothingAndIsWrittenLater) {
  const std::string web = Replica("web");
  const fs::path hash = DataDir() / "containers" / web / "hash";
  fs::create_directories(hash / "blocked");
  StartWorker();
  const json services = json::array({Service("job-1", web)});
  Deliver(services);
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }, 60s));
  EXPECT_EQ(Reports()[0].second["success"], false);
  ASSERT_TRUE(Running(web));
  const std::string id = Inspect(web)["Id"];

  // The next run finds the container as it was started and reports it.
  ASSERT_TRUE(DeliverUntil(services, [&] { return Successes() == 1; }));
  EXPECT_EQ(Inspect(web)["Id"], id);
  fs::remove_all(hash);
  ASSERT_TRUE(DeliverUntil(services, [&] { return fs::is_regular_file(hash); }));
  EXPECT_THAT(ReadFile(hash), ::testing::MatchesRegex("[0-9]+\n"));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(Inspect(web)["Id"], id);
  EXPECT_THAT(stopped.err, Not(HasSubstr("hash changed")));
}

// The data directory full, or read-only, while a delivery stores a new job id (and, read-only,
// while a re-creation stores its hash): the failures are logged and reported, no file is left
// half-written (the old job id and hash stay whole, and a hash that no longer describes the
// container only makes the next delivery re-create it), and once the directory can be written
// the next delivery converges. (On a full file system the re-creation's hash write finds the
// room its own deletion of the old hash gave back, so that case changes the job id only.)
struct DataDirFault {
  std::string name;
  std::string reason;  // in the logged errors
  bool recreates;      // the delivery also changes the configuration
};

class DataDirFaults : public InstanceFaults, public ::testing::WithParamInterface<DataDirFault> {
 protected:
  void SetUp() override {
    InstanceFaults::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto small = test_support::SmallFileSystem::Start(DataDir().string());
    KESTOVAN_REQUIRE_PEER(small ? std::nullopt : std::optional(small.error().message()));
    small_ = std::move(*small);
  }
  void TearDown() override {
    InstanceFaults::TearDown();
    small_.reset();
  }
  // Makes the data directory fail every write, or work again.
  void Break(bool broken) {
    if (GetParam().name == "full") {
      if (broken) {
        ASSERT_TRUE(small_->Fill().has_value());
      } else {
        small_->Unfill();
      }
    } else {
      ASSERT_TRUE(small_->SetReadOnly(broken).has_value());
    }
  }
  std::unique_ptr<test_support::SmallFileSystem> small_;
};

TEST_P(DataDirFaults, NoHalfWrittenFileIsLeftAndTheNextDeliveryConverges) {
  const DataDirFault& fault = GetParam();
  const std::string web = Replica("web");
  ASSERT_NO_FATAL_FAILURE(StartAndDeploy(web));
  const fs::path meta = DataDir() / "containers" / web;
  ASSERT_EQ(ReadFile(meta / "jobId"), "job-1\n");
  const std::string hash = ReadFile(meta / "hash");
  ASSERT_THAT(hash, ::testing::MatchesRegex("[0-9]+\n"));

  ASSERT_NO_FATAL_FAILURE(Break(true));
  const json next = json::array({Service("job-2", web, fault.recreates ? "changed" : "hello")});
  Deliver(next);
  ASSERT_TRUE(worker_->WaitForStderr("[SERVICE] Failed to store jobId for container " + web));
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }, 60s));
  if (fault.recreates) {
    EXPECT_TRUE(worker_->WaitForStderr("[Docker] Failed to set container hash: "));
    EXPECT_EQ(Reports()[1].second["success"], false);
    EXPECT_THAT(Reports()[1].second.value("error", ""), HasSubstr(fault.reason));
  } else {
    EXPECT_EQ(Reports()[1].second["success"], true);
  }
  EXPECT_EQ(ReadFile(meta / "jobId"), "job-1\n");
  EXPECT_EQ(ReadFile(meta / "hash"), hash);

  ASSERT_NO_FATAL_FAILURE(Break(false));
  ASSERT_TRUE(DeliverUntil(
      next, [&] { return ReadFile(meta / "jobId") == "job-2\n" && Successes() == 2; }));
  EXPECT_THAT(ReadFile(meta / "hash"), ::testing::MatchesRegex("[0-9]+\n"));
  for (const auto& file : fs::directory_iterator(meta)) {
    EXPECT_THAT(file.path().filename().string(), Not(HasSubstr(".tmp"))) << file.path();
  }
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr(fault.reason));
}

INSTANTIATE_TEST_SUITE_P(FullOrReadOnly, DataDirFaults,
                         ::testing::Values(DataDirFault{"full", "no space left on device", false},
                                           DataDirFault{"readonly", "read-only file system", true}),
                         [](const auto& info) { return info.param.name; });

// A worker killed while the restore after creating a micro virtual machine runs its host
// script: the script goes on, and the next worker neither starts the machine on half-restored
// storage nor restores it again until the script has ended.
TEST_F(InstanceMicroVME2E, ARestoreScriptThatOutlivesAKilledWorkerKeepsItsMachineDownUntilItEnds) {
  const std::string vm = MicroVMName();
  json service = MicroVMService("job-1");
  service["serviceUuid"] = "5e6f7a8b-0000-4000-8000-0000" + run_.token();  // names rclone remotes
  service["serviceConfiguration"]["microvm"]["backupConfiguration"] = {
      {"s3Endpoint", "http://127.0.0.1:4568"},
      {"s3BucketName", "bucket"},
      {"s3SecretKeyUuid", "s3-key"}};
  orchestrator_->Route(
      "POST", "/secrets",
      fake::Reply::Json(R"({"decryptedSecrets":{"s3-key":{"secretAccessKey":"s3-secret"}}})"));
  const fs::path script = dir_ / "zfs-restore";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "restores").string() << "'\n"
                        << test_support::WaitingScriptLine(dir_.path()) << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::vector<std::string> env = {"ZFS_RESTORE_SCRIPT=" + script.string()};
  const auto status = [&] {
    return json::parse(lxd_peer::Lxc({"query", "/1.0/instances/" + vm}).out)["status"];
  };
  StartWorkerWithIncus(env);
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "started"); }, 120s));
  worker_->Signal(SIGKILL);
  worker_->Wait();
  worker_.reset();
  // The killed worker's stream must not take the next delivery.
  ASSERT_TRUE(services_->WaitUntilClosed(10s));

  StartWorkerWithIncus(env);
  Deliver(json::array({service}));
  ASSERT_TRUE(
      worker_->WaitForStderr("[SERVICE] Container " + vm + " is already in progress, skipping"));
  EXPECT_NE(status(), "Running");
  EXPECT_EQ(ReadFile(dir_ / "restores"),
            service["serviceUuid"].get<std::string>() + " " + vm + "\n");
  EXPECT_TRUE(Reports().empty());

  // Once the script has ended the machine is started as usual.
  std::ofstream(dir_ / "release") << "";
  ASSERT_TRUE(DeliverUntil(json::array({service}), [&] { return !Reports().empty(); }));
  EXPECT_EQ(Reports()[0].second, (json{{"containerId", vm}, {"success", true}}));
  EXPECT_EQ(status(), "Running");
}

}  // namespace
}  // namespace kestovan::e2e
