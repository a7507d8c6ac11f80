// The instance role's handlers with recording clients: what each message starts, expects,
// reports and leaves alone. The worker binary on the real engine is covered by
// tests/e2e/instance_role.
#include "internal/workers/instanceworker/instance_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/orchestrator/identity.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"
#include "tests/support/call_log/call_log.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::instanceworker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Calls the worker's message handlers directly on the test's own thread and checks what reaches
// the clients, the captured log and the stored token. The fixture builds each worker around
// recording or failing clients, several of which write into one shared call log. Replica and cron
// runs are started as keyed jobs, so tests of the services message wait for the job manager to
// empty before they read that log. The orchestrator token lives outside the worker and the
// fixture, so tests that depend on an earlier value set it first.
constexpr char kThisInstance[] = "11111111-aaaa-4aaa-8aaa-111111111111";
// Entries carrying this id belong to another host: the handler must neither start them nor list
// them as expected.
constexpr char kOtherInstance[] = "22222222-bbbb-4bbb-8bbb-222222222222";

// Every call of every client, as "operation argument".
using Calls = test_support::CallLog;

// Turns each engine call into one line of the shared log; starting the event listener is a no-op
// and leaves no line.
class RecordingDocker final : public DockerClient {
 public:
  explicit RecordingDocker(Calls& calls) : calls_(calls) {}
  void StartDockerEventListener(const Context&) override {}
  void StopAndRemoveUnusedContainers(
      const std::vector<std::string>& expected,
      const std::function<std::vector<std::string>()>& alsoKept) override {
    // Each id brings its own leading space, so ids "a" and "b" give "cleanup keeps a b" and two
    // empty lists give exactly "cleanup keeps". The whole list is one entry, so a test that
    // matches it checks order and completeness together.
    std::string joined;
    for (const auto& id : expected) joined += " " + id;
    // The callback is asked during the clean-up itself, and its ids follow the expected ones.
    for (const auto& id : alsoKept()) joined += " " + id;
    calls_.Add("cleanup keeps" + joined);
  }
  void SyncHealthChecksForContainer(const Service&, const Replica& r) override {
    calls_.Add("sync checks " + r.ContainerId);
  }
  void StopHealthChecksForContainer(const std::string& id, bool) override {
    calls_.Add("stop checks " + id);
  }
  void SaveRestartPolicy(const std::string&, const openapi::ServiceDeploymentRestartPolicy&,
                         const std::string& id) override {
    calls_.Add("restart policy " + id);
  }

 private:
  Calls& calls_;
};

// Stands in for the code that would really run containers. Each method returns at once, so a keyed
// job ends as soon as its line is written.
class RecordingHandler final : public servicehandler::ServiceHandler {
 public:
  explicit RecordingHandler(Calls& calls) : calls_(calls) {}
  void CronRun(const Service&, const servicehandler::CronEntry& cron) override {
    calls_.Add("cron " + cron.ContainerId);
  }
  void Pause(const Service&, const Replica& r) override { calls_.Add("pause " + r.ContainerId); }
  void Run(const Service&, const Replica& r, bool fresh) override {
    // The suffix makes the flag visible in the log: true gives "run x fresh", false gives "run x".
    calls_.Add("run " + r.ContainerId + (fresh ? " fresh" : ""));
  }

 private:
  Calls& calls_;
};

// Accepts every request, so a job can only fail through another client. Status reports are kept
// whole because the tests check their fields one by one.
class RecordingOrchestrator final : public OrchestratorClient {
 public:
  Result<> StartContainerCron(const Service&,
                              const openapi::ServiceDeploymentCronHistory&) override {
    // Succeeds without leaving a trace, so a cron start report shows up in no assertion.
    return {};
  }
  Result<> TriggerWorkerReady(const std::string& jwt) override {
    ++ready;
    readyJwt = jwt;
    return {};
  }
  Result<> UpdateInstanceStatus(const Context&,
                                const openapi::UpdateInstanceStatusRequest& request) override {
    // Guards the append only; tests read the list without the lock, so they do it after the
    // handler has returned.
    std::lock_guard lock(mu);
    reports.push_back(request);
    return {};
  }
  std::mutex mu;
  std::vector<openapi::UpdateInstanceStatusRequest> reports;
  int ready = 0;
  std::string readyJwt;
};

// The reset succeeds and is logged while the agent run fails. The logged reset lets a test prove
// that the agent was never reached, and the error text must arrive unchanged in the status report.
class FailingSpire final : public SpireClient {
 public:
  explicit FailingSpire(Calls& calls) : calls_(calls) {}
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse&) override {
    calls_.Add("spire reset");
    return {};
  }
  Result<> RunAgent(bool) override { return Failf("agent script failed"); }

 private:
  Calls& calls_;
};

class QuietSpire final : public SpireClient {
 public:
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse&) override { return {}; }
  Result<> RunAgent(bool) override { return {}; }
};

// Records the first-event flag of each shipper run; fails them all when told.
class RecordingVector final : public VectorClient {
 public:
  Result<> RunVectorClient(bool firstCall) override {
    // Recorded before the failure check, so a failed run leaves its flag too; one failed and one
    // good run give two entries.
    firstCalls.push_back(firstCall);
    if (fail) return Failf("shipper down");
    return {};
  }
  std::vector<bool> firstCalls;
  bool fail = false;
};

// A successful initialisation must report exactly this key, which is how a test sees that the key
// came from this client.
class QuietWireguard final : public WireguardClient {
 public:
  std::string GetPublicKey() override { return "host-public-key"; }
  Result<> Run(const std::string&, const openapi::GetTopologyResponse&) override { return {}; }
};

class FailingWireguard final : public WireguardClient {
 public:
  std::string GetPublicKey() override { return ""; }
  Result<> Run(const std::string&, const openapi::GetTopologyResponse&) override {
    return Failf("wg-quick failed");
  }
};

// Keeps only the parameters of the latest key update. Both methods share one failure switch but
// return different texts, so the log tells which of the two writes failed.
class RecordingSSHRule final : public SSHRuleClient {
 public:
  Result<> UpdateInstanceAuthorizedKeys(const std::vector<SshParams>& params) override {
    // Replaces the list instead of adding to it, and does so before the failure check; an update
    // with no accesses therefore leaves it empty.
    keys = params;
    if (failing) return Failf("disk full");
    return {};
  }
  Result<> UpdateMapping(const std::vector<SshParams>&) override {
    if (failing) return Failf("read-only file system");
    return {};
  }
  std::vector<SshParams> keys;
  bool failing = false;
};

// The volume registrations, as "volumes <container>".
class RecordingBackup final : public BackupClient, public servicehandler::BackupClient {
 public:
  explicit RecordingBackup(Calls& calls) : calls_(calls) {}
  void ResetLists() override {}
  void ClearDesiredBackupHashes() override {}
  void AddServiceVolumes(const Service&, const std::string& containerId,
                         const std::vector<openapi::ServiceVolumeSchema>&) override {
    calls_.Add("volumes " + containerId);
  }
  void AddMicroVM(const Service&, const std::string&,
                  const openapi::BackupConfiguration&) override {}
  void CleanupAndUpdateCronVolumeBackups() override {}
  void CleanupAndUpdateCronMicroVMBackups() override {}
  // No backup containers exist in these tests, so this client adds no names of its own to what a
  // clean-up keeps.
  std::vector<std::string> GetBackupContainerIds() override { return {}; }
  Result<> RunDatabaseBackupOrRestoreContainer(const Service&,
                                               const servicehandler::CronEntry&) override {
    return {};
  }
  void NotifyDatabaseBackupOrRestoreDone(const Service&, const servicehandler::CronEntry&,
                                         const Error&) override {}
  void TriggerDatabaseRestore(const Service&, const std::vector<servicehandler::CronEntry>&,
                              bool) override {}
  // Logged although no test expects it: the tests that compare the complete log would fail if a
  // services message caused this call.
  void RunInstanceRestoreVolumeOnStart() override { calls_.Add("restore pool volumes at start"); }
  void UpdatePersistentSharedVolumes() override { calls_.Add("refresh pool volumes"); }
  void RunForceBackupsAndRestores(const std::vector<Service>&, bool instanceLevel) override {
    // The text differs by flag, so the log shows whether the pool's volumes were included.
    calls_.Add(instanceLevel ? "forced runs with the pool's" : "forced runs");
  }
  Result<> RunRestoreVolumePretasks(const Service&, const Replica&) override { return {}; }
  Result<> RunMicrovmRestore(const servicehandler::MicrovmRestoreInfo&, const std::string&,
                             bool) override {
    return {};
  }

 private:
  Calls& calls_;
};

class RecordingStats final : public StatsExporter {
 public:
  void SetReady() override { ++readied; }
  std::atomic<int> readied = 0;
};

// Holds the log, the job manager and the clients for one test. A test that needs a failing client
// must replace the pointer before it calls MakeWorker, because the worker gets its own copies of
// the pointers there.
class InstanceWorkerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Worker> MakeWorker(bool mutu = false) {
    // The engine, backup and handler clients are new for each worker but write to the same log, so
    // a second worker in one test appends to the first one's lines.
    Clients clients{.docker = std::make_shared<RecordingDocker>(calls),
                    .orchestrator = orchestrator,
                    .wireguard = wireguard,
                    .spire = spire,
                    .vector = vector,
                    .stats = stats,
                    .sshRule = sshRule,
                    .backup = std::make_shared<RecordingBackup>(calls),
                    .serviceHandler = std::make_shared<RecordingHandler>(calls)};
    // Passes the fixture's own job manager instead of the default one, so waiting for it to empty
    // covers only the runs this test started.
    return std::make_unique<Worker>(
        Settings{.EnvironmentGroupUuid = "group", .InstanceUuid = kThisInstance, .IsMutu = mutu},
        std::move(clients), orchestrator::SSEClient{}, jobs);
  }

  // Waits until every started run has given its key back.
  std::vector<std::string> CallsAfterRuns() {
    // The wait must come before the copy: runs write their lines from their own tasks, and an
    // earlier copy could miss some.
    jobs.WaitUntilEmpty();
    return calls.All();
  }

  // Builds the JSON form of a replica, placed on this host unless a third argument says otherwise.
  // Inside the fixture this function's name hides the type of the same name.
  static json Replica(std::string container, std::string state,
                      std::string instance = kThisInstance) {
    return {{"containerId", container}, {"desiredState", state}, {"instanceUuid", instance}};
  }

  // Declared ahead of the job manager and the clients, so it is destroyed after them; the
  // recording clients hold a reference to it.
  Calls calls;
  jobmanager::Manager jobs;
  std::shared_ptr<RecordingOrchestrator> orchestrator = std::make_shared<RecordingOrchestrator>();
  // This client and the next are held by interface type so that a test can swap in a failing one.
  // The others keep their concrete type because tests read their fields.
  std::shared_ptr<WireguardClient> wireguard = std::make_shared<QuietWireguard>();
  std::shared_ptr<SpireClient> spire = std::make_shared<QuietSpire>();
  std::shared_ptr<RecordingSSHRule> sshRule = std::make_shared<RecordingSSHRule>();
  std::shared_ptr<RecordingStats> stats = std::make_shared<RecordingStats>();
  std::shared_ptr<RecordingVector> vector = std::make_shared<RecordingVector>();
};

// One message covers the placement cases: of five replicas, 01 runs, 02 belongs to another host,
// 03 is paused, 04 is only kept, and the fifth has an invalid name. Of three cron entries, one
// runs, one has no container id and one belongs to another host.
TEST_F(InstanceWorkerTest, AServicesMessageRunsWhatIsPlacedHereAndKeepsItExpected) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  // The two side tasks add two names per kept replica, so replica 01 alone accounts for three
  // expected names: its own, "-side-task-a" and "-side-task-b".
  json services = json::array(
      {{{"jobId", "job-1"},
        {"serviceUuid", "svc-1"},
        {"sideTasks", {{{"name", "a"}}, {{"name", "b"}}}},
        {"replicas",
         {Replica("0a0a0a0a-web-00000001", "DEPLOYED"),
          Replica("0a0a0a0a-web-00000002", "DEPLOYED", kOtherInstance),
          Replica("0a0a0a0a-web-00000003", "PAUSED"),
          Replica("0a0a0a0a-web-00000004", "REDEPLOYED"), Replica("../../etc", "DEPLOYED")}},
        {"cronHistory",
         {{{"containerId", "0a0a0a0a-job-cron-00000005"}, {"instanceUuid", kThisInstance}},
          {{"containerId", ""}, {"instanceUuid", kThisInstance}},
          {{"containerId", "0a0a0a0a-job-cron-00000006"}, {"instanceUuid", kOtherInstance}}}}}});
  // The first-event flag is true here, which is what the "fresh" suffix on the run below comes
  // from.
  worker->handleServiceMessage(json{{"services", services}, {"jwt", "message-token"}}.dump(), true);

  auto all = CallsAfterRuns();
  auto has = [&](const std::string& call) {
    // Compares whole entries, so "run x" does not match "run x fresh".
    return std::find(all.begin(), all.end(), call) != all.end();
  };
  EXPECT_TRUE(has("run 0a0a0a0a-web-00000001 fresh"));
  EXPECT_TRUE(has("pause 0a0a0a0a-web-00000003"));
  EXPECT_TRUE(has("cron 0a0a0a0a-job-cron-00000005"));
  EXPECT_FALSE(has("restart policy 0a0a0a0a-web-00000002"));
  // A redeployed replica starts no run, yet its restart policy is saved and it stays on the
  // clean-up's list; otherwise its container would count as no longer expected.
  EXPECT_TRUE(has("restart policy 0a0a0a0a-web-00000004"));
  // A paused replica's volume directory is gone: its volumes get no backup schedule.
  EXPECT_TRUE(has("volumes 0a0a0a0a-web-00000001"));
  EXPECT_FALSE(has("volumes 0a0a0a0a-web-00000003")) << ::testing::PrintToString(all);
  // Runs go on beside the clean-up, so only the clean-up's own list is checked.
  EXPECT_TRUE(
      has("cleanup keeps 0a0a0a0a-web-00000001 0a0a0a0a-web-00000001-side-task-a "
          "0a0a0a0a-web-00000001-side-task-b 0a0a0a0a-web-00000003 "
          "0a0a0a0a-web-00000003-side-task-a 0a0a0a0a-web-00000003-side-task-b "
          "0a0a0a0a-web-00000004 0a0a0a0a-web-00000004-side-task-a "
          "0a0a0a0a-web-00000004-side-task-b 0a0a0a0a-job-cron-00000005"));
  // The three are the run of 01, the pause of 03 and the cron run of 05. Counting by prefix also
  // catches starts the checks above do not name, such as one for 04 or for the invalid name.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& c) {
                            return c.starts_with("run ") || c.starts_with("pause ") ||
                                   c.starts_with("cron ");
                          }),
            3);
  EXPECT_TRUE(logs.Contains("[SERVICE] Received 1 services"));
  EXPECT_TRUE(logs.Contains("[SERVICE] Skipping replica: invalid container name \"../../etc\""));
  EXPECT_TRUE(logs.Contains("[SERVICE] Skipping cron entry without container id"));
  EXPECT_EQ(orchestrator::GetJWT(), "message-token");
}

TEST_F(InstanceWorkerTest, OnlyAnInstanceOfItsOwnRunsThePoolVolumeSteps) {
  // With no services there are no keyed runs, so the log has a fixed order and can be compared as
  // a whole.
  const std::string message = json{{"services", json::array()}, {"jwt", "t"}}.dump();
  MakeWorker(false)->handleServiceMessage(message, true);
  const std::vector<std::string> own = CallsAfterRuns();
  // The order matters as well as the content: pool volumes are refreshed first, then the clean-up
  // runs, then the forced backups and restores.
  EXPECT_EQ(own, (std::vector<std::string>{"refresh pool volumes", "cleanup keeps",
                                           "forced runs with the pool's"}));
  // With --mutu: no pool volume refresh and no forced run of the pool's volumes.
  MakeWorker(true)->handleServiceMessage(message, true);
  const std::vector<std::string> all = CallsAfterRuns();
  // The log still begins with the first worker's three lines; skipping own.size() entries leaves
  // the two written by the second worker.
  EXPECT_EQ(std::vector<std::string>(all.begin() + own.size(), all.end()),
            (std::vector<std::string>{"cleanup keeps", "forced runs"}));
}

// Tries three kinds of bad payload: JSON that is cut off, valid JSON that is not an object, and an
// object whose replicas field has the wrong type.
TEST_F(InstanceWorkerTest, AnUndecodableServicesMessageRemovesNothing) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  worker->handleServiceMessage(R"({"services": {"jwt": "secret-token")", false);
  worker->handleServiceMessage("null", false);
  // A database configuration carries its password in the clear.
  worker->handleServiceMessage(
      R"({"services": [{"replicas": "not a list", "databaseBackupConfigurations":)"
      R"( [{"backupUuid": "b", "databasePassword": "clear-db-pass"}]}], "jwt": "other-token"})",
      false);
  // Not even "cleanup keeps" may appear: a clean-up with an empty list would treat every platform
  // container as unexpected.
  EXPECT_THAT(CallsAfterRuns(), IsEmpty());
  EXPECT_TRUE(logs.Contains("[SSE] Failed to unmarshal event: "));
  // These values stand in the rejected payloads, so finding one would mean that the decode error
  // had copied message text into the log.
  EXPECT_FALSE(logs.Contains("secret-token"));
  EXPECT_FALSE(logs.Contains("other-token"));
  EXPECT_FALSE(logs.Contains("clear-db-pass"));
}

TEST_F(InstanceWorkerTest, AMessageWithoutTokenClearsTheStoredOne) {
  auto worker = MakeWorker();
  // Seeds the store so that the empty result below can only come from the message. A missing token
  // clears the store, whereas an unusable one leaves it alone.
  orchestrator::SetJWT("earlier");
  worker->handleServiceMessage(R"({"services": []})", false);
  EXPECT_EQ(orchestrator::GetJWT(), "");
  EXPECT_THAT(CallsAfterRuns(),
              ElementsAre("refresh pool volumes", "cleanup keeps", "forced runs with the pool's"));
}

TEST_F(InstanceWorkerTest, AFailingSpireAgentIsReportedOncePerDeliveryAndRetried) {
  spire = std::make_shared<FailingSpire>(calls);
  auto worker = MakeWorker();
  const std::string init = json{
      {"instance",
       {{"status", "PENDING"},
        {"id", "job-init"},
        {"parentJobId", "parent"},
        {"environmentGroupUuid", "group"},
        {"instanceUuid", kThisInstance}}},
      {"jwt", "init-token"}}.dump();
  worker->handleInitInstanceMessage(init, true);
  worker->handleInitInstanceMessage(init, false);
  // Two deliveries give two reports, whatever the first-event flag: a failure does not stop the
  // next delivery from trying again.
  ASSERT_EQ(orchestrator->reports.size(), 2u);
  for (const auto& report : orchestrator->reports) {
    EXPECT_EQ(report.JobId, "job-init");
    EXPECT_EQ(report.ParentJobId, "parent");
    EXPECT_EQ(report.Jwt, "init-token");
    EXPECT_FALSE(report.Success);
    EXPECT_EQ(report.Error, "agent script failed");
  }
  // The agent failure ends the job before its last steps, so neither the worker nor the statistics
  // exporter is announced as ready.
  EXPECT_EQ(orchestrator->ready, 0);
  EXPECT_EQ(stats->readied, 0);
}

TEST_F(InstanceWorkerTest, InitRunsOnlyForItsThreeStatusesAndSucceedsWithWorkerReady) {
  auto worker = MakeWorker();
  auto init = [](std::string status) {
    return json{{"instance", {{"status", status}, {"id", "job-init"}}}, {"jwt", "t"}}.dump();
  };
  // An empty status and "FAILED" are ignored without a report, while "DONE" below still runs the
  // whole job and reports success.
  worker->handleInitInstanceMessage(init(""), false);
  worker->handleInitInstanceMessage(init("FAILED"), false);
  EXPECT_TRUE(orchestrator->reports.empty());
  EXPECT_EQ(stats->readied, 0);
  worker->handleInitInstanceMessage(init("DONE"), false);
  // ASSERT leaves the test on a mismatch, so the element accesses below never touch an empty
  // vector.
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_TRUE(orchestrator->reports[0].Success);
  EXPECT_EQ(orchestrator->reports[0].WireguardPublicKey, "host-public-key");
  EXPECT_EQ(orchestrator->ready, 1);
  EXPECT_EQ(stats->readied, 1);
}

// A token a header cannot carry is not stored and not sent: the message still does its work,
// and its requests go out with the token kept.
TEST_F(InstanceWorkerTest, AMessageTokenThatCannotBeAHeaderValueLeavesTheKeptOneInUse) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  // A carriage return and line feed end a header line, so the rest of this value would become a
  // header of its own.
  const std::string bad = "jwt-bad\r\nX-Injected: 1";
  orchestrator::SetJWT("kept-token");
  worker->handleServiceMessage(json{{"services", json::array()}, {"jwt", bad}}.dump(), false);
  EXPECT_THAT(CallsAfterRuns(),
              ElementsAre("refresh pool volumes", "cleanup keeps", "forced runs with the pool's"));
  worker->handleSshMessage(json{
      {"ssh", {{{"serviceSshUuid", "open"}, {"openedAt", "2026-01-01T10:00:00Z"}}}},
      {"jwt", bad}}.dump());
  // The access counts as open although the message has no closedAt field at all; the rejected
  // token does not stop the key update.
  EXPECT_EQ(sshRule->keys.size(), 1u);
  EXPECT_EQ(orchestrator::GetJWT(), "kept-token");

  worker->handleInitInstanceMessage(
      json{{"instance", {{"status", "PENDING"}, {"id", "job-init"}}}, {"jwt", bad}}.dump(), false);
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_TRUE(orchestrator->reports[0].Success);
  // The report and the worker-ready call must both fall back to the stored token, not to the one
  // from the message.
  EXPECT_EQ(orchestrator->reports[0].Jwt, "kept-token");
  EXPECT_EQ(orchestrator->ready, 1);
  EXPECT_EQ(orchestrator->readyJwt, "kept-token");
  // Three messages carry the bad token, but the line is expected only twice.
  EXPECT_EQ(logs.CountContaining("[Orchestrator] Keeping the stored token"), 2u);
  EXPECT_FALSE(logs.Contains("jwt-bad"));
}

TEST_F(InstanceWorkerTest, TheLogShipperTakesTheFirstEventFlagAndItsFailureStopsTheJobUnreported) {
  test_support::LogCapture logs;
  vector->fail = true;
  auto worker = MakeWorker();
  const std::string init =
      json{{"instance", {{"status", "PENDING"}, {"id", "job-init"}}}, {"jwt", "t"}}.dump();
  worker->handleInitInstanceMessage(init, true);
  EXPECT_TRUE(logs.Contains("[INIT_INSTANCE] Failed to run VectorClient: shipper down"));
  // Unlike an agent failure, a log shipper failure sends no status report; the log line is its
  // only trace.
  EXPECT_TRUE(orchestrator->reports.empty());
  EXPECT_EQ(orchestrator->ready, 0);

  vector->fail = false;
  worker->handleInitInstanceMessage(init, false);
  // The failed first run and the good second run each passed on the flag of their own message.
  EXPECT_THAT(vector->firstCalls, ElementsAre(true, false));
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_TRUE(orchestrator->reports[0].Success);
}

TEST_F(InstanceWorkerTest, OnlySshAccessesOpenedAndNotClosedAreWritten) {
  auto worker = MakeWorker();
  auto entry = [](std::string uuid, json opened, json closed) {
    return json{{"serviceSshUuid", uuid},
                {"publicKey", "ssh-ed25519 AAAA " + uuid},
                {"openedAt", opened},
                {"closedAt", closed}};
  };
  // Only the first entry has an opening time and no closing time. The year-one time counts as not
  // opened, just like null.
  json ssh = json::array({entry("open", "2026-01-01T10:00:00Z", nullptr),
                          entry("closed", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z"),
                          entry("never-opened", nullptr, nullptr),
                          entry("year-one", "0001-01-01T00:00:00Z", nullptr)});
  worker->handleSshMessage(json{{"ssh", ssh}, {"jwt", "t"}}.dump());
  ASSERT_EQ(sshRule->keys.size(), 1u);
  EXPECT_EQ(sshRule->keys[0].SshUuid, "open");
  // Each message is the full state: an empty list must still cause an update, which takes the
  // earlier key away.
  worker->handleSshMessage(json{{"ssh", json::array()}, {"jwt", "t"}}.dump());
  EXPECT_TRUE(sshRule->keys.empty());
}

TEST_F(InstanceWorkerTest, FailedRelayFileWritesAreLogged) {
  test_support::LogCapture logs;
  sshRule->failing = true;
  auto worker = MakeWorker();
  worker->handleSshMessage(R"({"ssh": [], "jwt": "t"})");
  EXPECT_TRUE(logs.Contains("[SSH] Failed to update instance authorized keys: disk full"));
  // The second line shows that the mapping is still attempted after the key update has failed.
  EXPECT_TRUE(logs.Contains("[SSH] Failed to update mapping: read-only file system"));
}

TEST_F(InstanceWorkerTest, AFailingOverlayDoesNotReachTheSpireAgent) {
  test_support::LogCapture logs;
  wireguard = std::make_shared<FailingWireguard>();
  // This client logs its reset, so the empty call log below proves that the handler stopped at the
  // overlay error. The quiet one would leave no trace either way.
  spire = std::make_shared<FailingSpire>(calls);
  auto worker = MakeWorker();
  worker->handleTopologyMessage(R"({"instances": []})");
  EXPECT_TRUE(logs.Contains("[TOPOLOGY] Error running wireguard: wg-quick failed"));
  EXPECT_THAT(calls.All(), IsEmpty());
}

}  // namespace
}  // namespace kestovan::instanceworker
