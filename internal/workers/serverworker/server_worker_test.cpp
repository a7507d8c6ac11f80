// The server role's worker against the fake orchestrator (its five streams and the reports
// through the real facade) and the real SPIRE client on the fake SPIRE server, with recording
// stub launch scripts; the overlay, Prometheus, certificate, monitoring and statistics clients
// record their calls.
#include "internal/workers/serverworker/server_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/orchestrator/identity.hpp"
#include "internal/workers/serverworker/host_clients.hpp"
#include "internal/workers/serverworker/workload_entries.hpp"
#include "tests/support/call_log/call_log.hpp"
#include "tests/support/e2e/harness.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/server_role/server_role.hpp"
#include "tests/support/spire/spire_test_fixture.hpp"

namespace kestovan::serverworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
namespace fs = std::filesystem;
using e2e::WaitUntil;
using spire::testing::MakeEntry;
using spire::testing::ServiceSelector;

constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// Initialisation reports arrive here as PUT and monitoring reports on the next path as POST. The
// tests count requests by method and path to prove that a report was, or was not, sent.
constexpr char kInitStatusPath[] = "/environments/environmentGroupServerInitStatus";
constexpr char kMonitoringPath[] = "/environments/monitoring";

using Calls = test_support::CallLog;

// Stands in for the overlay. Tests clear its key to provoke the empty-key failure and read its
// calls from the shared log.
class RecordingOverlay final : public WireguardClient {
 public:
  explicit RecordingOverlay(Calls& calls) : calls_(calls) {}
  std::string GetPublicKey() override {
    std::lock_guard lock(mu);
    return key;
  }
  // Records the role and the number of ordinary instances, such as "overlay server 2".
  // Load-balancer instances are not counted.
  Result<> Run(const std::string& role, const openapi::GetTopologyResponse& topology) override {
    calls_.Add("overlay " + role + " " + std::to_string(topology.Instances.size()));
    return {};
  }
  // Needed because a test changes the key on its own thread while the worker may be reading it on
  // a subscription's task.
  std::mutex mu;
  std::string key = "server-public-key";  // guarded by mu

 private:
  Calls& calls_;
};

class RecordingPrometheus final : public PrometheusClient {
 public:
  explicit RecordingPrometheus(Calls& calls) : calls_(calls) {}
  Result<> Run(const openapi::GetTopologyResponse& topology,
               const std::string& lbServiceId) override {
    // Recorded before the failure check, so a failing call still shows up in the log and in the
    // counts tests wait for.
    calls_.Add("prometheus " + lbServiceId + " " + std::to_string(topology.Instances.size()));
    if (failing) return Failf("prometheus down");
    return {};
  }
  Result<> RunServicesAlert(const openapi::ListAllServicesResponse& services) override {
    calls_.Add("alerts " + std::to_string(services.ServiceDeployments.size()));
    if (failing) return Failf("rules not written");
    return {};
  }
  // One switch fails both methods, which lets a single test cover the topology and the services
  // handler. Atomic because the test sets it while handlers may be running.
  std::atomic<bool> failing = false;

 private:
  Calls& calls_;
};

// Two of these share one call log, so the name given at construction is what tells the DNS
// client's calls from the HTTP client's.
class RecordingCertbot final : public CertbotClient {
 public:
  RecordingCertbot(Calls& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  Result<> GenerateCertificate(const std::string& domain, const std::string&, const std::string&,
                               const std::string& jobId, const std::string&, bool) override {
    calls_.Add(name_ + " " + jobId + " " + domain);
    return {};
  }

 private:
  Calls& calls_;
  const std::string name_;
};

// The monitoring components but Prometheus and the secret client, recording
// "<component> <isFirstCall>" (the alert manager its token); the log aggregator fails while
// `vectorFails` is set.
class RecordingMonitoring final : public MimirClient,
                                  public AlertmanagerClient,
                                  public VictoriaLogsClient,
                                  public VectorClient,
                                  public S3Client {
 public:
  // Returns a copy of the endpoint with a recognisable secret filled in. The monitoring test later
  // checks that this text never reaches the log.
  Result<S3Endpoint> GetS3Info(const Context&, const std::string& workspaceUuid,
                               const S3Endpoint& s3Endpoint) override {
    calls.Add("s3 " + workspaceUuid);
    S3Endpoint completed = s3Endpoint;
    completed.SecretAccessKey = "clear-secret-key";
    return completed;
  }
  // The metrics store and the log store declare Run with the same parameters, so this one override
  // serves both. That is why a run records "store" twice.
  Result<> Run(const S3Endpoint&, int32_t, const std::string&, const std::string&,
               bool isFirstCall) override {
    calls.Add(fmt::format("store {}", isFirstCall));
    return {};
  }
  Result<> Run(const std::string& monitoringToken, const std::string&) override {
    calls.Add("alertmanager " + monitoringToken);
    return {};
  }
  Result<> RunVectorServer(const S3Endpoint&, bool isFirstCall) override {
    calls.Add(fmt::format("vector {}", isFirstCall));
    if (vectorFails) return Failf("vector down");
    return {};
  }
  std::atomic<bool> vectorFails = false;
  // Separate from the fixture's calls_, so the tests that wait for a number of entries there are
  // not disturbed by these components.
  Calls calls;
};

class RecordingStats final : public StatsExporter {
 public:
  void SetReady() override { ++readied; }
  // A count rather than a flag, so a test can tell one readying from several.
  std::atomic<int> readied = 0;
};

// The real SPIRE client, with the synchronisation only recorded: it runs to the process's end
// and is covered by the SPIRE client's own tests.
class TestSpire final : public SpireClient {
 public:
  TestSpire(spire::Client& client, Calls& calls)
      : adapter_(client, std::make_shared<FacadeOrchestratorClient>()), calls_(calls) {}
  void CreateEntry(const std::vector<std::string>& hosts,
                   const std::map<std::string, std::string>& selectors) override {
    adapter_.CreateEntry(hosts, selectors);
  }
  Result<> DeleteObsoleteEntries(const std::set<std::string>& valid) override {
    return adapter_.DeleteObsoleteEntries(valid);
  }
  Result<> RunAgent(bool reset) override { return adapter_.RunAgent(reset); }
  Result<> RunServer() override { return adapter_.RunServer(); }
  Result<> WriteTrustBundle() override { return adapter_.WriteTrustBundle(); }
  // Starting a worker adds this one record to calls_, so the counts the tests wait for include it:
  // one topology gives three entries, being sync, overlay and Prometheus.
  void StartTrustBundleSync(const std::string& group) override { calls_.Add("sync " + group); }

 private:
  SpireServer adapter_;
  Calls& calls_;
};

// Builds a worker on recording clients, a fake orchestrator and a fake SPIRE server. A test calls
// StartWorker after any seeding of entries, pushes lines into the streams, and then waits for a
// record, a report or a log line, since the handlers run on other threads.
class ServerWorkerTest : public spire::testing::SpireTest {
 protected:
  void SetUp() override {
    SpireTest::SetUp();
    // The tests count launches of the server and agent scripts, so neither variable may be
    // inherited from the shell that runs them.
    unsetenv("IGNORE_RUN_SPIRE_AGENT");
    unsetenv("IGNORE_RUN_SPIRE_SERVER");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    orchestrator_->Route("PUT", kInitStatusPath, fake::Reply::Status("204 No Content"));
    orchestrator_->Route("POST", kMonitoringPath, fake::Reply::Status("204 No Content"));
    // The facade is built without an address, so the fake's URL has to be set before a worker
    // sends its first report.
    orchestrator::SetOrchestratorUrl(orchestrator_->Url());
    streams_.emplace(*orchestrator_);
    for (const char* script : {"server", "agent"})
      spire::testing::WriteLaunchScript(dir_.path(), script);
  }

  // Stop must come before join, because the thread is inside Run until the worker is stopped.
  // Without a started worker there is no thread to join, hence the check.
  void TearDown() override {
    if (worker_) {
      worker_->Stop();
      run_.join();
    }
  }

  // Returns once the streams are connected, so a test can push straight away. The one stack_
  // object fills five client slots, and its own log collects the calls made through them.
  void StartWorker() {
    Clients clients{
        .orchestrator = std::make_shared<FacadeOrchestratorClient>(),
        .wireguard = overlay_,
        .spire = std::make_shared<TestSpire>(client(), calls_),
        .prometheus = prometheus_,
        .certbotDns = std::make_shared<RecordingCertbot>(calls_, "dns"),
        .certbotHttp = std::make_shared<RecordingCertbot>(calls_, "http"),
        .mimir = stack_,
        .alertmanager = stack_,
        .victoriaLogs = stack_,
        .vector = stack_,
        .s3 = stack_,
        .stats = stats_,
    };
    Settings settings;
    settings.EnvironmentGroupUuid = kGroup;
    worker_ = std::make_unique<Worker>(
        std::move(settings), std::move(clients),
        orchestrator::SSEClient{.TimeoutSeconds = std::chrono::seconds(30),
                                .SleepSeconds = std::chrono::milliseconds(20)});
    // Run blocks, so it gets its own thread and leaves the test's thread free to push messages and
    // check results.
    run_ = std::thread([this] { worker_->Run(); });
    ASSERT_TRUE(streams_->WaitForConnections());
  }

  // The parent id and the token are derived from the job id: "job-1" gives "parent-job-1" and
  // "token-job-1". A report can thus be traced to the very message that caused it.
  static std::string InitMessage(const std::string& jobId, const std::string& desiredState,
                                 const std::string& status) {
    const json instance = {{"desiredState", desiredState},
                           {"status", status},
                           {"id", jobId},
                           {"parentJobId", "parent-" + jobId},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"updatedAt", "2026-01-01T00:00:00Z"},
                           {"environmentGroupUuid", kGroup},
                           {"serverInstanceAccessToken", "access-secret"},
                           {"plan", "small"},
                           {"privateIp", "10.0.0.9"},
                           {"wireguardNetworkCidr", "172.24.0.0/16"},
                           {"installScriptUrl", "https://install.example"},
                           {"installScriptVersion", "1"},
                           {"workerUrl", "https://worker.example"}};
    // One stream line as the handlers receive it: the "data: " prefix, the JSON on a single line,
    // and a line end.
    return "data: " + json{{"instance", instance}, {"jwt", "token-" + jobId}}.dump() + "\n";
  }

  // The n-th initialisation report, waiting for it.
  json InitReport(size_t nth) {
    // Counts from 1 over all reports of the test, not per job. Messages that cause no report do
    // not move the count, so the second report can belong to the third job.
    auto request = e2e::WaitForRequest(*orchestrator_, "PUT", kInitStatusPath, nth);
    // A null value does not equal any expected job id, so a report that never came fails the
    // comparison that follows.
    if (!request) return nullptr;
    json body = json::parse(request->body);
    // The token travels as a header. Copying it into the body lets a test check it next to the
    // job's fields.
    body["x-jwt-token"] = request->Get("x-jwt-token").value_or("");
    return body;
  }

  // Each launch of a stub script leaves one line, so the size is the number of launches. A script
  // that was not launched gives an empty list.
  std::vector<std::string> ScriptCalls(const std::string& script) const {
    return e2e::ReadLines(dir_ / (script + ".calls"));
  }

  // Only the existence of the flag file matters, not its content. The temporary stream creates the
  // file and closes it within the statement.
  void SetFailing(const std::string& script, bool failing) {
    const fs::path flag = dir_ / (script + ".fail");
    if (failing) {
      std::ofstream(flag) << "";
    } else {
      fs::remove(flag);
    }
  }

  std::vector<std::string> Entries() const { return fake_spire::EntryLines(server_); }

  // Must stay declared before prometheus_ and overlay_, whose initialisers take a reference to it.
  Calls calls_;
  std::shared_ptr<RecordingMonitoring> stack_ = std::make_shared<RecordingMonitoring>();
  std::shared_ptr<RecordingStats> stats_ = std::make_shared<RecordingStats>();
  std::shared_ptr<RecordingPrometheus> prometheus_ = std::make_shared<RecordingPrometheus>(calls_);
  std::shared_ptr<RecordingOverlay> overlay_ = std::make_shared<RecordingOverlay>(calls_);
  // Members are destroyed in reverse order, so the worker goes before the streams and the streams
  // before the orchestrator they were built on.
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::optional<server_role::ServerStreams> streams_;
  std::unique_ptr<Worker> worker_;
  std::thread run_;
};

// Walks one worker through the whole sequence on one stream, with each job getting one step
// further than the last. The checks count reports and launches from the start of the test, so the
// order of the messages matters.
TEST_F(ServerWorkerTest, EachFailedInitialisationStepKeepsTheStreamAndTheFirstSuccessEndsIt) {
  StartWorker();
  EXPECT_THAT(calls_.All(), ElementsAre(std::string("sync ") + kGroup));

  // Only "DEPLOYED" with "IN_PROGRESS" or "DONE" is acted on.
  streams_->init.Push(InitMessage("job-0", "DEPLOYED", "PENDING"));
  streams_->init.Push(InitMessage("job-0", "DELETED", "IN_PROGRESS"));
  // The SPIRE server fails: reported with its standard error; the agent is not started.
  SetFailing("server", true);
  streams_->init.Push(InitMessage("job-1", "DEPLOYED", "IN_PROGRESS"));
  // The first report being job-1's also proves that the two job-0 messages produced none.
  json report = InitReport(1);
  EXPECT_EQ(report["jobId"], "job-1");
  EXPECT_EQ(report["parentJobId"], "parent-job-1");
  EXPECT_EQ(report["environmentGroupUuid"], kGroup);
  EXPECT_EQ(report["x-jwt-token"], "token-job-1");
  EXPECT_FALSE(report.value("success", false));
  EXPECT_THAT(report.value("error", ""), HasSubstr("server down"));
  EXPECT_EQ(ScriptCalls("server").size(), 1u);
  EXPECT_THAT(ScriptCalls("agent"), IsEmpty());

  // No trust bundle yet: logged only (the one outcome to wait for), no report, no agent.
  SetFailing("server", false);
  {
    test_support::LogCapture log;
    // Uses "DONE" to cover the second accepted status: the message gets as far as the trust bundle
    // instead of being ignored.
    streams_->init.Push(InitMessage("job-2", "DEPLOYED", "DONE"));
    ASSERT_TRUE(WaitUntil(
        [&] { return log.Contains("[ENVIRONMENT] Error getting spire trust bundle: "); }));
  }
  EXPECT_THAT(ScriptCalls("agent"), IsEmpty());
  // The agent fails: reported.
  ASSERT_NO_FATAL_FAILURE(spire::testing::ServeSelfSignedBundle(server_, dir_.path()));
  SetFailing("agent", true);
  streams_->init.Push(InitMessage("job-3", "DEPLOYED", "IN_PROGRESS"));
  report = InitReport(2);
  EXPECT_EQ(report["jobId"], "job-3");
  EXPECT_THAT(report.value("error", ""), HasSubstr("agent down"));
  // The server was launched for job-1, job-2 and job-3, and the agent only for job-3, the first
  // job to get past the trust bundle.
  EXPECT_EQ(ScriptCalls("server").size(), 3u);
  EXPECT_EQ(ScriptCalls("agent").size(), 1u);
  // Two reports for three handled jobs: job-1 and job-3 sent one each, and job-2 was only logged.
  EXPECT_EQ(e2e::CountRequests(*orchestrator_, "PUT", kInitStatusPath), 2u);
  EXPECT_EQ(stats_->readied, 0) << "only a success readies the statistics exporter";

  // An empty overlay key is a failure, not a report without outcome.
  SetFailing("agent", false);
  {
    // The guard lives in its own block so that the lock is released before the push. The handler
    // takes the same mutex when it reads the key.
    std::lock_guard lock(overlay_->mu);
    overlay_->key.clear();
  }
  streams_->init.Push(InitMessage("job-4", "DEPLOYED", "IN_PROGRESS"));
  report = InitReport(3);
  EXPECT_EQ(report["jobId"], "job-4");
  EXPECT_EQ(report.value("error", ""), "empty WireGuard public key");
  EXPECT_FALSE(report.value("success", false));

  {
    std::lock_guard lock(overlay_->mu);
    overlay_->key = "server-public-key";
  }
  streams_->init.Push(InitMessage("job-5", "DEPLOYED", "IN_PROGRESS"));
  report = InitReport(4);
  EXPECT_EQ(report["jobId"], "job-5");
  EXPECT_EQ(report.value("success", false), true);
  EXPECT_EQ(report.value("wireguardPublicKey", ""), "server-public-key");
  // A successful report leaves the error out altogether.
  EXPECT_FALSE(report.contains("error"));
  EXPECT_THAT(spire::testing::Slurp(dir_ / "trust-bundle.pem"),
              HasSubstr("-----BEGIN CERTIFICATE-----"));
  // Launched for job-3, job-4 and job-5. Job-4 failed after the agent step, and job-5 ran that
  // step again rather than picking up where job-4 stopped.
  EXPECT_THAT(ScriptCalls("agent"), ElementsAre("call ", "call ", "call "));
  // The stream is left: the worker hangs up and does not come back.
  EXPECT_TRUE(streams_->init.WaitUntilClosed());
  // A single connection over the whole test shows that the failures were retried on the open
  // stream, and that the worker did not reconnect after its success.
  EXPECT_EQ(streams_->init.Connections(), 1u);
  EXPECT_EQ(stats_->readied, 1);
}

TEST_F(ServerWorkerTest, TopologyRegistersTheBalancersAndTheLogShipperOnEveryHostAndLogsFailures) {
  StartWorker();
  // Two ordinary instances and one load-balancer instance, with a service uuid for the standard
  // balancer and one for the custom balancer.
  const json topology = {
      {"instancePools", json::array()},
      {"instances",
       {{{"instanceUuid", "i-1"},
         {"instancePoolUuid", "p"},
         {"instanceName", "a"},
         {"privateIp", "10.0.0.1"}},
        {{"instanceUuid", "i-2"},
         {"instancePoolUuid", "p"},
         {"instanceName", "b"},
         {"privateIp", "10.0.0.2"}}}},
      {"loadBalancerInstances", {{{"instanceUuid", "lb-1"}, {"privateIp", "10.0.0.3"}}}},
      {"loadBalancerServiceUuid", "lb-uuid"},
      {"customLoadBalancerServiceUuid", "custom-lb-uuid"},
      {"runningLbIps", json::array()},
      {"runningLbUuids", json::array()},
      {"serverInstances", json::array()},
      {"baseDns", "g1.example.com"},
      {"lbDns", "lb.g1.example.com"},
      {"environmentDomains", json::array()},
      {"acmeChallenges", json::array()}};
  streams_->topology.Push("data: " + topology.dump() + "\n");
  // Three records are the sync, the overlay and Prometheus. Prometheus is the handler's last step,
  // so the entries are already written when they are read below.
  ASSERT_TRUE(WaitUntil([&] { return calls_.All().size() == 3; }));
  EXPECT_THAT(calls_.All(), ElementsAre(std::string("sync ") + kGroup, "overlay server 2",
                                        "prometheus load-balancer 2"));
  // Five entries come from three hosts: the balancer host gets one for each of the two balancer
  // services, and every host gets one for the log shipper, 2 + 3 = 5.
  EXPECT_THAT(Entries(),
              UnorderedElementsAre(
                  "/load-balancer 10.0.0.3.lb-1 lb-uuid",
                  "/custom-load-balancer 10.0.0.3.lb-1 custom-lb-uuid",
                  std::string("/monitoring-vector-client 10.0.0.1.i-1 ") + kLogShipperUuid,
                  std::string("/monitoring-vector-client 10.0.0.2.i-2 ") + kLogShipperUuid,
                  std::string("/monitoring-vector-client 10.0.0.3.lb-1 ") + kLogShipperUuid));

  // Prometheus failures of either handler are logged, not lost.
  prometheus_->failing = true;
  test_support::LogCapture log;
  streams_->topology.Push("data: " + topology.dump() + "\n");
  streams_->services.Push(R"(data: {"serviceDeployments": []})"
                          "\n");
  // The two messages travel on separate streams and may be handled in either order, so the wait is
  // for both lines together.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("[TOPOLOGY] Error running prometheus: prometheus down") &&
           log.Contains("[SSE] Error rendering the services' alert rules: rules not written");
  })) << log.Joined();
}

// The arguments are the fields the workload entries depend on in these tests. The limits and
// windows are fixed values that only complete the message.
json Service(const std::string& uuid, const std::string& environment, const std::string& id,
             const std::string& desiredState, const json& replicas) {
  return {{"desiredState", desiredState},
          {"replicas", replicas},
          {"environmentUuid", environment},
          {"serviceId", id},
          {"serviceUuid", uuid},
          {"isMicroVM", false},
          {"cpuWindowMinutes", 5},
          {"cpuLimitHigh", 90},
          {"cpuLimitLow", 10},
          {"cpuDurationMinutes", 5},
          {"memoryWindowMinutes", 5},
          {"memoryLimitHigh", 90},
          {"memoryLimitLow", 10},
          {"memoryDurationMinutes", 5},
          {"countMin", 1}};
}

// Lists "lb-uuid" as the balancer service in each message, which is what keeps the balancer's
// earlier entry from being removed as obsolete.
std::string ServicesMessage(const json& services) {
  return "data: " +
         json{{"serviceDeployments", services},
              {"loadBalancerServiceUuid", "lb-uuid"},
              {"customLoadBalancerServiceUuid", ""}}
             .dump() +
         "\n";
}

TEST_F(ServerWorkerTest, ServicesKeepTheirEntriesWhileDeployedAndTheMonitoringServicesAlways) {
  // Entries of earlier messages: a gone service's, a balancer's (still listed) and one that is
  // not a sidecar's, which is never touched.
  const std::string parent = "/spire/agent/http_challenge/10.0.0.9.old";
  const std::string sidecar = spire::testing::kSidecar;
  // Three entries seeded before the worker starts. The first is removed because no service lists
  // its uuid, the second stays because its balancer is listed, and the third stays because it
  // lacks the sidecar selector.
  server_.AddEntry(MakeEntry("/env-1/gone", parent, {ServiceSelector("gone-uuid"), sidecar}));
  server_.AddEntry(MakeEntry("/load-balancer", parent, {ServiceSelector("lb-uuid"), sidecar}));
  server_.AddEntry(MakeEntry("/agent", parent, {ServiceSelector("other")}));
  StartWorker();
  const json replicas = {{{"privateIp", "10.0.0.1"}, {"instanceUuid", "i-1"}},
                         {{"privateIp", "10.0.0.2"}, {"instanceUuid", "i-2"}}};
  const json one = {{{"privateIp", "10.0.0.1"}, {"instanceUuid", "i-1"}}};
  test_support::LogCapture log;
  // Four cases in one message: a service on two hosts, one without an environment, one whose id
  // ".." is refused, and one that is paused.
  streams_->services.Push(
      ServicesMessage({Service("api-uuid", "env-1", "api", "DEPLOYED", replicas),
                       Service("web-uuid", "", "web", "DEPLOYED", one),
                       Service("bad-uuid", "env-1", "..", "DEPLOYED", one),
                       Service("cron-uuid", "env-1", "cron", "PAUSED", one)}));
  ASSERT_TRUE(WaitUntil([&] { return calls_.All().size() == 2; }));
  // The alert rules get the message as it came, so the count is 4 although two of the services
  // receive no entries. It is recorded after the entries were updated, so they can be read now.
  EXPECT_EQ(calls_.All()[1], "alerts 4");
  // The two entries of "api" must stay in front, because the second half of the test erases the
  // first two elements. The service without an environment becomes "/web", with no leading
  // environment part.
  std::vector<std::string> expected = {
      "/env-1/api 10.0.0.1.i-1 api-uuid", "/env-1/api 10.0.0.2.i-2 api-uuid",
      "/web 10.0.0.1.i-1 web-uuid", "/load-balancer 10.0.0.9.old lb-uuid",
      "/agent 10.0.0.9.old other"};
  // The monitoring services appear in no message, yet each is expected to have an entry on the
  // same fixed address.
  for (const auto& [id, uuid] : std::vector<std::pair<std::string, std::string>>{
           {"monitoring-victorialogs", "ec2094ee-6866-42bc-9d14-37fc142f44b7"},
           {"monitoring-vector-server", "126bbd22-6655-4550-82b9-5052d8706854"},
           {"monitoring-mimir", "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d"},
           {"monitoring-prometheus", "412ea221-903d-4476-8199-72120f6ba666"},
           {"monitoring-alertmanager", "390c5808-1370-4ee8-948c-3383f2c886a2"}}) {
    expected.push_back("/" + id + " 172.24.0.1 " + uuid);
  }
  // Ten entries in all, five from the list above and five for monitoring. Since the match is
  // exact, it also proves that "/env-1/gone", the paused service and the refused one have none.
  EXPECT_THAT(Entries(), ::testing::UnorderedElementsAreArray(expected));
  EXPECT_TRUE(log.Contains("[SSE] Skipping the workload entries of service \"bad-uuid\""))
      << log.Joined();

  // Paused, a service loses its entries at the next message.
  streams_->services.Push(ServicesMessage({Service("api-uuid", "env-1", "api", "PAUSED", replicas),
                                           Service("web-uuid", "", "web", "DEPLOYED", one)}));
  ASSERT_TRUE(WaitUntil([&] { return calls_.All().size() == 3; }));
  // Drops the two entries of "api", leaving eight. Those of "web", the balancer, the agent and the
  // monitoring services have to survive the second message.
  expected.erase(expected.begin(), expected.begin() + 2);
  EXPECT_THAT(Entries(), ::testing::UnorderedElementsAreArray(expected));
}

// Covers the path from the stream through the certificate jobs to a client. The job handling
// itself is not examined further here.
TEST_F(ServerWorkerTest, CertificateJobsAreStarted) {
  StartWorker();
  streams_->certbot.Push("data: " +
                         json{{"jobs",
                               {{{"id", "c1"},
                                 {"status", "PENDING"},
                                 {"jobName", "environment_certbot_run"},
                                 {"domain", "a.example.com"},
                                 {"lbDns", "lb.example.net"},
                                 {"environmentGroupUuid", kGroup}}}},
                              {"jwt", "message-token"}}
                             .dump() +
                         "\n");
  ASSERT_TRUE(WaitUntil([&] { return calls_.All().size() == 2; }));
  // The record after the sync is the DNS client's, with the job id and the domain taken from the
  // message.
  EXPECT_EQ(calls_.All()[1], "dns c1 a.example.com");
}

// A run with a failing component reports nothing and keeps the stream; the next delivery runs
// all five again as a retry; a full success is reported and ends the subscription. Prometheus
// gets the topology delivered before.
TEST_F(ServerWorkerTest, AMonitoringRunIsRetriedUntilAllItsComponentsSucceed) {
  StartWorker();
  test_support::LogCapture log;
  // Delivered first so that the monitoring run has a topology to hand to Prometheus. Its single
  // instance is what makes the later records end in 1.
  streams_->topology.Push(
      "data: " +
      json{{"instances", {{{"instanceUuid", "i-1"}, {"privateIp", "10.0.0.1"}}}}}.dump() + "\n");
  // Waiting for the Prometheus record ensures the topology has been kept, because the handler
  // keeps it before calling Prometheus.
  ASSERT_TRUE(WaitUntil([&] { return calls_.All().size() == 3; }));

  stack_->vectorFails = true;
  streams_->monitoring.Push(server_role::StreamLine(server_role::MonitoringRunPayload(kGroup)));
  // A failed run sends no report, so the log line is the one sign that it has ended.
  ASSERT_TRUE(WaitUntil(
      [&] { return log.Contains("[MONITORING] Job mon-1 failed due to one or more errors"); }));
  EXPECT_TRUE(log.Contains("[MONITORING] Failed to run VectorServer: vector down"));
  // Compared without order, so the test does not depend on which component runs first. Prometheus
  // is missing because it records into calls_.
  EXPECT_THAT(stack_->calls.All(),
              UnorderedElementsAre("s3 ws-1", "store true", "store true",
                                   "alertmanager monitoring-token-value", "vector true"));
  EXPECT_EQ(e2e::CountRequests(*orchestrator_, "POST", kMonitoringPath), 0u);

  stack_->vectorFails = false;
  // The same payload again. Only the failure switch has changed, so any difference in the result
  // comes from that and from this being a later delivery.
  streams_->monitoring.Push(server_role::StreamLine(server_role::MonitoringRunPayload(kGroup)));
  auto request = e2e::WaitForRequest(*orchestrator_, "POST", kMonitoringPath);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(json::parse(request->body), server_role::MonitoringRunDone(kGroup));
  // One copy is taken so that the begin and end used below belong to the same vector.
  const auto calls = stack_->calls.All();
  // Skips the five records of the first run. The second run repeats all five, including those that
  // had succeeded, and now passes false because it is no longer the first call.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 5, calls.end()),
              UnorderedElementsAre("s3 ws-1", "store false", "store false",
                                   "alertmanager monitoring-token-value", "vector false"));
  // Three calls with the same topology: one from the topology handler and one from each of the two
  // monitoring runs.
  EXPECT_THAT(calls_.All(), ::testing::Contains("prometheus load-balancer 1").Times(3));
  EXPECT_TRUE(streams_->monitoring.WaitUntilClosed());
  // The retry came over the same connection, and the worker did not connect again after the
  // success closed it.
  EXPECT_EQ(streams_->monitoring.Connections(), 1u);
  EXPECT_EQ(e2e::CountRequests(*orchestrator_, "POST", kMonitoringPath), 1u);
  // The log capture has been active since before the first run, so this covers the failed run as
  // well as the successful one. The loop below makes the same check for the secrets of the
  // payload.
  EXPECT_FALSE(log.Contains("clear-secret-key"));
  for (const char* secret : server_role::kMonitoringSecrets) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

}  // namespace
}  // namespace kestovan::serverworker
