// The worker binary in the server role against the fake orchestrator (which also serves the
// certificate authority's directory) and the fake SPIRE server, with recording stub launch
// scripts, and no container engine: start-up with its two certificate clients, the
// initialisation, the workload entries of topology and services messages, a monitoring run,
// and the stop. The handlers' finer cases are covered by internal/workers/serverworker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/acme_peers/acme_peers.hpp"
#include "tests/support/e2e/harness.hpp"
#include "tests/support/process/child_process.hpp"
#include "tests/support/server_role/server_role.hpp"
#include "tests/support/spire/spire_test_fixture.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;
using spire::testing::MakeEntry;
using spire::testing::ServiceSelector;

constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr char kInitStatusPath[] = "/environments/environmentGroupServerInitStatus";
constexpr char kLogShipperUuid[] = "94bf13c7-3170-49f8-891a-c6acd053211a";

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    directory_ = test_support::ScriptAcmeDirectory(*orchestrator_);
    orchestrator_->Route("PUT", kInitStatusPath, fake::Reply::Status("204 No Content"));
    orchestrator_->Route("PUT", "/environments/spireTrustBundle",
                         fake::Reply::Status("204 No Content"));
    streams_.emplace(*orchestrator_);
    for (const char* script : {"server", "agent"})
      spire::testing::WriteLaunchScript(dir_.path(), script);
  }

  void TearDown() override {
    if (worker_) {
      auto result = server_role::StopWorker(worker_);
      if (HasFailure()) std::cerr << "worker's standard error:\n" << result.err;
    }
  }

  void StartWorker() {
    worker_ = server_role::StartServerWorker(
        WORKER_BINARY, *orchestrator_, kGroup,
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir_ / "home").string(),
         "KESTOVAN_DATA_DIR=" + (dir_ / "data").string(),
         "KESTOVAN_ACME_DIRECTORY_URL=" + directory_, "IGNORE_WIREGUARD=1",
         // No engine: the monitoring containers that topology and services messages refresh
         // publish fixed host ports; tests/e2e/server_role runs them, one test at a time.
         "DOCKER_HOST=unix://" + (dir_ / "no-engine.sock").string(),
         "WIREGUARD_PUBLIC_KEY=server-public-key",
         std::string("SPIRE_TRUST_DOMAIN=") + spire::testing::kDomain,
         "SPIRE_SERVER_ADDRESS=" + spire_.target(),
         "SPIRE_TRUST_BUNDLE_FILE=" + BundleFile().string(),
         "SPIRE_SERVER_LAUNCH_SCRIPT=" + (dir_ / "server").string(),
         "SPIRE_AGENT_LAUNCH_SCRIPT=" + (dir_ / "agent").string()});
    ASSERT_TRUE(streams_->WaitForConnections());
  }

  fs::path BundleFile() const { return dir_ / "trust-bundle.pem"; }
  std::vector<std::string> ScriptCalls(const std::string& script) const {
    return ReadLines(dir_ / (script + ".calls"));
  }

  static std::string InitMessage(const std::string& jobId, const std::string& status) {
    const json instance = {{"desiredState", "DEPLOYED"},
                           {"status", status},
                           {"id", jobId},
                           {"parentJobId", "parent-" + jobId},
                           {"environmentGroupUuid", kGroup}};
    return "data: " + json{{"instance", instance}, {"jwt", "token-" + jobId}}.dump() + "\n";
  }

  std::vector<std::string> Entries() const { return fake_spire::EntryLines(spire_); }

  TempDir dir_;
  fake_spire::FakeSpireServer spire_{(dir_ / "api.sock").string(), 2};
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::string directory_;
  std::optional<server_role::ServerStreams> streams_;
  std::unique_ptr<startup::ChildProcess> worker_;
};

TEST_F(ServerE2E, AFailedServerScriptIsReportedThenASuccessEndsTheInitialisationStream) {
  ASSERT_NO_FATAL_FAILURE(spire::testing::ServeSelfSignedBundle(spire_, dir_.path()));
  StartWorker();

  // PENDING is not acted on; the failed server script is reported and the agent not started.
  streams_->init.Push(InitMessage("job-0", "PENDING"));
  std::ofstream(dir_ / "server.fail") << "";
  streams_->init.Push(InitMessage("job-1", "IN_PROGRESS"));
  auto failed = WaitForRequest(*orchestrator_, "PUT", kInitStatusPath);
  ASSERT_TRUE(failed.has_value());
  json body = json::parse(failed->body);
  EXPECT_EQ(body["jobId"], "job-1") << "nothing was reported for the PENDING job";
  EXPECT_EQ(failed->Get("x-jwt-token"), "token-job-1");
  EXPECT_THAT(body.value("error", ""), HasSubstr("server down"));
  EXPECT_FALSE(body.contains("success"));
  EXPECT_EQ(ScriptCalls("server").size(), 1u);
  EXPECT_THAT(ScriptCalls("agent"), IsEmpty());

  // The next delivery succeeds: the bundle written, the agent started, the key reported, and
  // the stream left for good.
  fs::remove(dir_ / "server.fail");
  streams_->init.Push(InitMessage("job-2", "DONE"));
  auto done = WaitForRequest(*orchestrator_, "PUT", kInitStatusPath, 2);
  ASSERT_TRUE(done.has_value());
  body = json::parse(done->body);
  EXPECT_EQ(body, (json{{"jwt", "token-job-2"},
                        {"jobId", "job-2"},
                        {"parentJobId", "parent-job-2"},
                        {"environmentGroupUuid", kGroup},
                        {"wireguardPublicKey", "server-public-key"},
                        {"success", true}}));
  EXPECT_THAT(ReadFile(BundleFile()), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(ScriptCalls("agent"), ElementsAre("call "));
  EXPECT_TRUE(streams_->init.WaitUntilClosed());
  EXPECT_EQ(streams_->init.Connections(), 1u);

  auto stopped = server_role::StopWorker(worker_);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.err,
              HasSubstr("[ENVIRONMENT] Job is done, stopping environment message listener"));
  EXPECT_THAT(stopped.err, HasSubstr("Stopping server worker"));
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", kInitStatusPath), 2u);
}

json Service(const std::string& uuid, const std::string& id, const std::string& desiredState) {
  return {{"desiredState", desiredState},
          {"replicas", {{{"privateIp", "10.0.0.1"}, {"instanceUuid", "i-1"}}}},
          {"environmentUuid", "env-1"},
          {"serviceId", id},
          {"serviceUuid", uuid}};
}

std::string ServicesMessage(const json& services) {
  return "data: " +
         json{{"serviceDeployments", services},
              {"loadBalancerServiceUuid", "lb-uuid"},
              {"customLoadBalancerServiceUuid", "custom-lb-uuid"}}
             .dump() +
         "\n";
}

TEST_F(ServerE2E, TopologyAndServicesKeepTheWorkloadEntriesInStep) {
  StartWorker();
  const auto instance = [](const std::string& uuid, const std::string& ip) {
    return json{{"instanceUuid", uuid}, {"privateIp", ip}};
  };
  streams_->topology.Push(
      "data: " +
      json{{"instances", {instance("i-1", "10.0.0.1"), instance("i-2", "10.0.0.2")}},
           {"loadBalancerInstances", {instance("lb-1", "10.0.0.3")}},
           {"loadBalancerServiceUuid", "lb-uuid"},
           {"customLoadBalancerServiceUuid", "custom-lb-uuid"}}
          .dump() +
      "\n");
  const std::vector<std::string> topologyEntries = {
      "/load-balancer 10.0.0.3.lb-1 lb-uuid", "/custom-load-balancer 10.0.0.3.lb-1 custom-lb-uuid",
      std::string("/monitoring-vector-client 10.0.0.1.i-1 ") + kLogShipperUuid,
      std::string("/monitoring-vector-client 10.0.0.2.i-2 ") + kLogShipperUuid,
      std::string("/monitoring-vector-client 10.0.0.3.lb-1 ") + kLogShipperUuid};
  ASSERT_TRUE(WaitUntil([&] { return Entries().size() == topologyEntries.size(); }));
  EXPECT_THAT(Entries(), UnorderedElementsAreArray(topologyEntries));

  // A deployed service gets its entry; paused, it loses it at the next message. The balancers'
  // and the log shipper's entries stay.
  const std::string api = "/env-1/api 10.0.0.1.i-1 api-uuid";
  streams_->services.Push(ServicesMessage(json::array({Service("api-uuid", "api", "DEPLOYED")})));
  ASSERT_TRUE(WaitUntil([&] {
    const auto entries = Entries();
    return std::find(entries.begin(), entries.end(), api) != entries.end();
  }));
  streams_->services.Push(ServicesMessage(json::array({Service("api-uuid", "api", "PAUSED")})));
  ASSERT_TRUE(WaitUntil([&] {
    const auto entries = Entries();
    return std::find(entries.begin(), entries.end(), api) == entries.end();
  }));
  for (const auto& entry : topologyEntries) EXPECT_THAT(Entries(), ::testing::Contains(entry));
  EXPECT_EQ(server_role::StopWorker(worker_).status, 0);
}

// A run whose object-storage key the secret store refuses (the fake orchestrator has no answer
// for it) fails: logged without the token or the storage settings, never reported, and the
// stream stays for the next delivery, which runs it again. Runs with the components on the
// engine are in tests/e2e/server_role.
TEST_F(ServerE2E, AMonitoringRunThatFailsIsNotReportedAndRunsAgainAtTheNextDelivery) {
  StartWorker();
  const std::string failed = "[MONITORING] Failed to get S3 secrets: ";
  streams_->monitoring.Push(server_role::StreamLine(server_role::MonitoringRunPayload(kGroup)));
  ASSERT_TRUE(worker_->WaitForStderr(failed));
  streams_->monitoring.Push(server_role::StreamLine(server_role::MonitoringRunPayload(kGroup)));
  ASSERT_TRUE(worker_->WaitForStderr(failed, 2));
  auto stopped = server_role::StopWorker(worker_);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(CountRequests(*orchestrator_, "POST", "/environments/monitoring"), 0u);
  EXPECT_EQ(streams_->monitoring.Connections(), 1u);
  for (const char* secret : server_role::kMonitoringSecrets) {
    EXPECT_THAT(stopped.err, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace kestovan::e2e
