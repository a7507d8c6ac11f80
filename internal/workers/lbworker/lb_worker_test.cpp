// The load-balancer role's handlers with recording clients: what each message starts, reports
// and writes. The worker binary on the real engine is covered by tests/e2e/lb_role.
#include "internal/workers/lbworker/lb_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/orchestrator/identity.hpp"
#include "tests/support/call_log/call_log.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::lbworker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// The worker's settings and the replicas meant for it share this value; a replica with another one
// belongs to a different host.
constexpr char kThisHost[] = "11111111-aaaa-4aaa-8aaa-111111111111";

// Every call of every client, as "operation argument".
using Calls = test_support::CallLog;

// Logs only the Envoy reload. The HAProxy and Nginx reloads succeed without an entry, so each
// load-balancer run shows up as one line.
class CallLogDocker final : public DockerClient {
 public:
  explicit CallLogDocker(Calls& calls) : calls_(calls) {}
  // The same answer for each name, so runs differ only by their replica and the flags passed in.
  std::pair<bool, bool> GetLocalContainerStatus(const std::string&) override {
    return {true, true};
  }
  Result<> ReloadEnvoyProxy(const Service&, const std::string& id,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>&, bool fresh,
                            bool, const std::string&) override {
    // The suffix appears only when the flag is true, which lets one string comparison check both
    // the container and the flag.
    calls_.Add("envoy " + id + (fresh ? " fresh" : ""));
    return {};
  }
  Result<> ReloadHaproxy(const Service&, const Replica&, bool) override { return {}; }
  Result<> ReloadNginx(const Service&, const Replica&, bool) override { return {}; }

 private:
  Calls& calls_;
};

// Keeps two kinds of record: SSH requests become strings in the shared log, while initialisation
// reports are kept whole so that single fields can be checked.
class CallLogOrchestrator final : public OrchestratorClient {
 public:
  explicit CallLogOrchestrator(Calls& calls) : calls_(calls) {}
  // Status updates made by the runs are swallowed, so they add nothing to the lists the tests
  // compare.
  void UpdateOrchestratorStatusIfNeeded(const std::string&, const std::string&, bool,
                                        const std::string&, const std::string&,
                                        const orchestrator::Headers&) override {}
  Result<> CloseSsh(const std::string& jwt, const std::string& service, const std::string& id,
                    const std::string& ssh) override {
    // The session comes first in the entry although it is the last parameter, as in "close expired
    // svc c-expired ssh-token". The token is included so a test can see which one was sent.
    calls_.Add("close " + ssh + " " + service + " " + id + " " + jwt);
    return {};
  }
  Result<> OpenSsh(const std::string& jwt, const std::string& service, const std::string& id,
                   const std::string& ssh) override {
    calls_.Add("open " + ssh + " " + service + " " + id + " " + jwt);
    return {};
  }
  // Reports do not enter the call log, so the expected call lists have no entry for them. The
  // answer is always success, which lets the handler go on to mark the statistics ready.
  Result<> UpdateLoadBalancerInstanceInitStatus(
      const Context&, const openapi::UpdateInstanceStatusRequest& request) override {
    std::lock_guard lock(mu);
    reports.push_back(request);
    return {};
  }
  // Guards the append. The tests read the list without it, after the handler has returned on their
  // own thread.
  std::mutex mu;
  std::vector<openapi::UpdateInstanceStatusRequest> reports;

 private:
  Calls& calls_;
};

// One object plays four clients, so their calls land in one log in the order the handler made
// them.
class HostServices final : public SpireClient,
                           public WireguardClient,
                           public VectorClient,
                           public StatsExporter {
 public:
  explicit HostServices(Calls& calls) : calls_(calls) {}
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse&) override {
    calls_.Add("agent reset");
    return {};
  }
  Result<> RunAgent(bool) override {
    // Logged before the failure is decided, so a failed start leaves an "agent" entry too.
    calls_.Add("agent");
    if (agentFails) return Failf("agent script failed");
    return {};
  }
  // Not logged; the key is seen only through the report that carries it.
  std::string GetPublicKey() override { return "lb-public-key"; }
  Result<> Run(const std::string& role, const openapi::GetTopologyResponse&) override {
    calls_.Add("overlay " + role);
    return {};
  }
  Result<> RunVectorClient(bool first) override {
    calls_.Add(first ? "shipper first" : "shipper");
    return {};
  }
  void SetReady() override { calls_.Add("stats ready"); }
  // Can be switched between two messages, so one worker sees a failure followed by a success.
  bool agentFails = false;

 private:
  Calls& calls_;
};

// Each call replaces the list of the call before, so the fields show the latest delivery only.
class RecordingSSHRule final : public SSHRuleClient {
 public:
  Result<> UpdateLbAuthorizedKeys(const std::vector<sshrule::Params>& params) override {
    keys = params;
    return {};
  }
  Result<> UpdateMapping(const std::vector<sshrule::Params>& params) override {
    mapping = params;
    // Fails after recording, so a test can check both the list that was passed and the line logged
    // for the failure.
    return Failf("disk full");
  }
  std::vector<sshrule::Params> keys, mapping;
};

// The tests call the handlers directly and never run the worker's subscriptions, so no stream is
// needed.
class LbWorkerTest : public ::testing::Test {
 protected:
  // The same host object fills four slots and the same job manager is shared with the test, which
  // can therefore hold a key to make a job look busy. The clock stands still at 12:00:00Z, which
  // fixes the outcome of the SSH durations.
  std::unique_ptr<Worker> MakeWorker() {
    Clients clients{.docker = std::make_shared<CallLogDocker>(calls),
                    .orchestrator = orchestrator,
                    .wireguard = host,
                    .spire = host,
                    .vector = host,
                    .stats = host,
                    .sshRule = sshRule,
                    .publicAddresses = std::make_shared<PublicAddresses>(nullptr)};
    return std::make_unique<Worker>(Settings{.EnvironmentGroupUuid = "group",
                                             .InstanceUuid = kThisHost,
                                             .IsMutu = false,
                                             .ApiUrl = ""},
                                    std::move(clients), orchestrator::SSEClient{}, jobs,
                                    [] { return *Time::Parse("2026-03-01T12:00:00Z"); });
  }

  // Runs and SSH requests are tasks, so the log is complete only after Stop has waited for them.
  std::vector<std::string> CallsAfterTasks(Worker& worker) {
    worker.Stop();
    return calls.All();
  }

  // Only the status varies. The address and the two service ids are part of the message but are
  // not copied into the report.
  static std::string Init(const std::string& status) {
    return json{{"instance",
                 {{"status", status},
                  {"id", "job-init"},
                  {"parentJobId", "parent-1"},
                  {"parentJobName", "load_balancer_creation"},
                  {"environmentGroupUuid", "group"},
                  {"instanceUuid", kThisHost},
                  {"privateIp", "10.0.0.9"},
                  {"loadBalancerServiceUuid", "lb"},
                  {"customLoadBalancerServiceUuid", "clb"}}},
                {"jwt", "init-token"}}
        .dump();
  }

  // Declared before the clients that keep a reference to it, so it is built first and destroyed
  // last.
  Calls calls;
  jobmanager::Manager jobs;
  std::shared_ptr<CallLogOrchestrator> orchestrator = std::make_shared<CallLogOrchestrator>(calls);
  std::shared_ptr<HostServices> host = std::make_shared<HostServices>(calls);
  std::shared_ptr<RecordingSSHRule> sshRule = std::make_shared<RecordingSSHRule>();
};

// Sends four messages. FAILED is not a status to start from and causes no call, PENDING meets a
// failing agent, IN_PROGRESS completes, and DONE arrives while the key is taken.
TEST_F(LbWorkerTest, InitReportsTheAgentFailureAndThenSucceedsWithTheOverlayKey) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  worker->handleInitLBMessage(Init("FAILED"), true);
  EXPECT_THAT(calls.All(), IsEmpty());

  host->agentFails = true;
  worker->handleInitLBMessage(Init("PENDING"), true);
  EXPECT_TRUE(logs.Contains("Spire Agent Error: agent script failed"));
  host->agentFails = false;
  worker->handleInitLBMessage(Init("IN_PROGRESS"), true);
  // The first "agent" is the failed attempt, which stops there; the other three entries are the
  // full sequence. The order matters, as the statistics become ready only at the end.
  EXPECT_THAT(calls.All(), ElementsAre("agent", "agent", "shipper first", "stats ready"));
  EXPECT_TRUE(logs.Contains("[INIT_LB] Job completed successfully, stopping message listener"));

  ASSERT_EQ(orchestrator->reports.size(), 2u);
  // The failed and the successful report carry the same job identity.
  for (const auto& report : orchestrator->reports) {
    EXPECT_EQ(report.Jwt, "init-token");
    EXPECT_EQ(report.JobId, "job-init");
    EXPECT_EQ(report.ParentJobId, "parent-1");
    EXPECT_EQ(report.ParentJobName, "load_balancer_creation");
    EXPECT_EQ(report.EnvironmentGroupUuid, "group");
    EXPECT_EQ(report.InstanceUuid, kThisHost);
  }
  EXPECT_FALSE(orchestrator->reports[0].Success);
  EXPECT_EQ(orchestrator->reports[0].Error, "agent script failed");
  EXPECT_EQ(orchestrator->reports[0].WireguardPublicKey, "");
  EXPECT_TRUE(orchestrator->reports[1].Success);
  EXPECT_EQ(orchestrator->reports[1].Error, "");
  EXPECT_EQ(orchestrator->reports[1].WireguardPublicKey, "lb-public-key");

  // Uses the handler's own key name. The busy line appears even for DONE because the key is tried
  // before the status is checked.
  jobmanager::JobKey busy(jobs, "init-lb");
  worker->handleInitLBMessage(Init("DONE"), false);
  EXPECT_TRUE(logs.Contains("[INIT_LB] Init load balancer is already in progress"));
}

// Of five replicas two get a run: "0a1b2c3d-lb-1", and "0a1b2c3d-clb-1" although it is PAUSED. The
// others drop out because "0a1b2c3d-lb-2" is on another host, "../x" is no path component and
// "0a1b2c3d-busy-1" has its key taken.
TEST_F(LbWorkerTest, EveryReplicaOfThisHostGetsARunWhateverItsState) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  auto replica = [](const std::string& id, const std::string& host, const std::string& state) {
    return json{{"containerId", id}, {"instanceUuid", host}, {"desiredState", state}};
  };
  json services = json::array(
      {{{"serviceId", "load-balancer"},
        {"jobId", "j1"},
        {"replicas",
         {replica("0a1b2c3d-lb-1", kThisHost, "DEPLOYED"),
          replica("0a1b2c3d-lb-2", "22222222-bbbb-4bbb-8bbb-222222222222", "DEPLOYED")}}},
       {{"serviceId", "custom-load-balancer"},
        {"jobId", "j2"},
        {"replicas",
         {replica("0a1b2c3d-clb-1", kThisHost, "PAUSED"), replica("../x", kThisHost, "DEPLOYED"),
          replica("0a1b2c3d-busy-1", kThisHost, "DEPLOYED")}}}});
  {
    // The key must be held while the handler looks at the replicas; the block releases it before
    // the worker is stopped.
    jobmanager::JobKey busy(jobs, "0a1b2c3d-busy-1");
    worker->handleServiceMessage(json{{"services", services}, {"jwt", "t"}}.dump(), true);
  }
  // Each run is a task of its own, so the order of the two entries is not fixed.
  EXPECT_THAT(CallsAfterTasks(*worker),
              UnorderedElementsAre("envoy 0a1b2c3d-lb-1 fresh", "envoy 0a1b2c3d-clb-1 fresh"));
  EXPECT_TRUE(logs.Contains("[SSE] Received 2 services"));
  EXPECT_TRUE(logs.Contains("[SERVICE] Container 0a1b2c3d-busy-1 is already in progress"));
  EXPECT_FALSE(logs.Contains("already in progress, skipping"));
  EXPECT_TRUE(logs.Contains("[SERVICE] Skipping load balancer replica: "));
}

TEST_F(LbWorkerTest, SshAccessesAreOpenedClosedAndOnlyTheActiveOnesWritten) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  // The container id is derived from the session's id, so a request that mixed up two sessions
  // would show in the log.
  auto entry = [](const std::string& uuid, json openedAt, int minutes, json closedAt) {
    return json{{"serviceSshUuid", uuid},          {"serviceUuid", "svc"},
                {"containerId", "c-" + uuid},      {"publicIp", "203.0.113.9"},
                {"publicKey", "ssh-ed25519 AAAA"}, {"openedAt", openedAt},
                {"durationMinutes", minutes},      {"closedAt", closedAt}};
  };
  // Judged at 12:00. "unopened" has no opening time and is opened. "active" lasts from 11:50 to
  // 12:20. "revoked" has the same window but was closed at 11:55, so it is neither requested nor
  // written. "expired" ended at 10:30 and gets a close request although it already has a closing
  // time. "zero" ends the moment it opens, at 11:59, and is closed.
  json ssh = json::array({entry("unopened", nullptr, 30, nullptr),
                          entry("active", "2026-03-01T11:50:00Z", 30, nullptr),
                          entry("revoked", "2026-03-01T11:50:00Z", 30, "2026-03-01T11:55:00Z"),
                          entry("expired", "2026-03-01T10:00:00Z", 30, "2026-03-01T10:30:00Z"),
                          entry("zero", "2026-03-01T11:59:00Z", 0, nullptr)});
  worker->handleSshMessage(json{{"ssh", ssh}, {"jwt", "ssh-token"}}.dump());
  EXPECT_THAT(CallsAfterTasks(*worker),
              UnorderedElementsAre("open unopened svc c-unopened ssh-token",
                                   "close expired svc c-expired ssh-token",
                                   "close zero svc c-zero ssh-token"));
  ASSERT_EQ(sshRule->keys.size(), 1u);
  EXPECT_EQ(sshRule->keys[0].SshUuid, "active");
  EXPECT_EQ(sshRule->keys[0].ServiceUuid, "svc");
  // The mapping list arrives even though the client then reports a failure, and the handler only
  // logs that.
  ASSERT_EQ(sshRule->mapping.size(), 1u);
  EXPECT_TRUE(logs.Contains("[SSH] Received 5 ssh connections"));
  EXPECT_TRUE(logs.Contains("[SSH] Failed to update mapping: disk full"));
}

// A token a header cannot carry is not stored and not sent: the message still does its work,
// and its requests go out with the token kept.
TEST_F(LbWorkerTest, AMessageTokenThatCannotBeAHeaderValueLeavesTheKeptOneInUse) {
  test_support::LogCapture logs;
  auto worker = MakeWorker();
  // The carriage return and line feed are what a header value cannot hold.
  const std::string bad = "jwt-bad\r\nX-Injected: 1";
  // The stored token belongs to the process, not to the fixture, so it is set here to be
  // independent of what another test left behind.
  orchestrator::SetJWT("kept-token");
  // The first session leaves out the opening time altogether and is treated like one with null: it
  // is opened. The second runs until 12:20 and counts as active.
  json ssh = json::array({{{"serviceSshUuid", "new"},
                           {"serviceUuid", "svc"},
                           {"containerId", "c-new"},
                           {"durationMinutes", 30}},
                          {{"serviceSshUuid", "active"},
                           {"serviceUuid", "svc"},
                           {"containerId", "c-active"},
                           {"openedAt", "2026-03-01T11:50:00Z"},
                           {"durationMinutes", 30}}});
  worker->handleSshMessage(json{{"ssh", ssh}, {"jwt", bad}}.dump());
  json init = json::parse(Init("PENDING"));
  init["jwt"] = bad;
  worker->handleInitLBMessage(init.dump(), true);
  // Both messages do their full work, and the SSH request carries the kept token instead of the
  // one in its message.
  EXPECT_THAT(CallsAfterTasks(*worker),
              UnorderedElementsAre("open new svc c-new kept-token", "agent", "shipper first",
                                   "stats ready"));
  EXPECT_EQ(sshRule->keys.size(), 1u);
  ASSERT_EQ(orchestrator->reports.size(), 1u);
  EXPECT_EQ(orchestrator->reports[0].Jwt, "kept-token");
  EXPECT_EQ(orchestrator::GetJWT(), "kept-token");
  // Two messages bring the token but the line appears once: the SSH handler tries to store it,
  // while the initialisation handler only asks which token to send.
  EXPECT_EQ(logs.CountContaining("[Orchestrator] Keeping the stored token"), 1u);
  EXPECT_FALSE(logs.Contains("jwt-bad"));
}

TEST_F(LbWorkerTest, TheTopologyRunsTheOverlayAsLoadBalancer) {
  auto worker = MakeWorker();
  worker->handleTopologyMessage(R"({"instances": []})");
  // Read without stopping the worker, since both calls are made before the handler returns. The
  // overlay comes before the agent, and an empty instance list still reaches both.
  EXPECT_THAT(calls.All(), ElementsAre("overlay lb", "agent reset"));
}

}  // namespace
}  // namespace kestovan::lbworker
