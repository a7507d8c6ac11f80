// The worker binary in the server role on the real engine, with the test registry's stub
// component image in place of every monitoring image: a monitoring run completes its object
// storage through the orchestrator's secret store and starts the five components behind their
// sidecars with the topology delivered before; one that fails (the log store without its rclone
// configuration directory) leaves the run unreported, and the next delivery, the directory
// made, runs all five again, reports the run done and leaves the stream.
// Each component's own files and reloads are covered by its module (internal/monitoring).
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
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/process/child_process.hpp"
#include "tests/support/server_role/server_role.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using server_role::MonitoringRunPayload;
using server_role::StreamLine;

constexpr const char* kComponents[] = {"mimir", "prometheus", "alertmanager", "victorialogs",
                                       "vector-server"};

class ServerMonitoringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    KESTOVAN_REQUIRE_REGISTRY(registry);
    registry_ = registry;
    // Clean-ups elsewhere remove images no container uses; a second tag keeps these.
    for (const std::string image : {"component:1", "envoy:1.35"}) {
      ASSERT_EQ(harness::Docker({"pull", registry_.marketplace + "/" + image}).status, 0);
      harness::Docker({"tag", registry_.marketplace + "/" + image, "kestovan-test-keep/" + image});
    }
    // The run's token starts the group uuid, so the components' names carry it and the run's
    // clean-up removes them.
    group_ = run_.token() + "-1111-4222-8333-444455556666";
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    directory_ = test_support::ScriptAcmeDirectory(*orchestrator_);
    streams_.emplace(*orchestrator_);
    fs::create_directories(dir_ / "spire");
  }

  void TearDown() override {
    if (worker_) {
      auto result = server_role::StopWorker(worker_);
      if (HasFailure()) std::cerr << "worker's standard error:\n" << result.err;
    }
    run_.Cleanup();
  }

  void StartWorker() {
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + (dir_ / "home").string(),
        "KESTOVAN_DATA_DIR=" + DataDir().string(),
        "KESTOVAN_ACME_DIRECTORY_URL=" + directory_,
        "KESTOVAN_MARKETPLACE_REGISTRY=" + registry_.marketplace,
        "SPIRE_AGENT_SOCKET_DIR=" + (dir_ / "spire").string(),
        "SPIRE_SERVER_ADDRESS=unix://" + (dir_ / "no-spire.sock").string(),
        "RCLONE_CONFIG_DIR=" + (dir_ / "rclone").string(),
        "VICTORIALOGS_RESTORE_SCRIPT=" + RecordingCommand(dir_, "victorialogs-restore").string(),
        "IGNORE_WIREGUARD=1",
        "WIREGUARD_PUBLIC_KEY=server-public-key"};
    for (const char* kind : {"MIMIR", "ALERTMANAGER", "PROMETHEUS", "VICTORIALOGS", "VECTOR"}) {
      env.push_back(std::string("KESTOVAN_DOCKER_") + kind + "_IMAGE=component");
      env.push_back(std::string("KESTOVAN_DOCKER_") + kind + "_IMAGE_VERSION=1");
    }
    worker_ = server_role::StartServerWorker(WORKER_BINARY, *orchestrator_, group_, env);
    ASSERT_TRUE(streams_->WaitForConnections());
  }

  fs::path DataDir() const { return dir_ / "data"; }
  // The platform name of a component's container: <g>-monitoring-<component>-<g>.
  std::string Container(const std::string& component) const {
    return run_.token() + "-monitoring-" + component + "-" + run_.token();
  }

  harness::EngineRun run_;
  TempDir dir_;
  harness::RegistryAccess registry_;
  std::string group_;
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::string directory_;
  std::optional<server_role::ServerStreams> streams_;
  std::unique_ptr<startup::ChildProcess> worker_;
};

TEST_F(ServerMonitoringE2E, AFailedRunIsRetriedAndTheFirstFullRunIsReportedAndEndsTheStream) {
  orchestrator_->Route(
      "POST", "/secrets",
      fake::Reply::Json(
          json{{"decryptedSecrets", {{"secret-uuid", {{"SecretAccessKey", "clear-secret-key"}}}}}}
              .dump()));
  orchestrator_->Route("POST", "/environments/monitoring", fake::Reply::Status("204 No Content"));
  StartWorker();
  streams_->topology.Push("data: " +
                          json{{"instances",
                                {{{"instanceUuid", "7b1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"},
                                  {"privateIp", "10.0.0.1"},
                                  {"instancePoolUuid", "8c1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"}}}}}
                              .dump() +
                          "\n");
  ASSERT_TRUE(worker_->WaitForStderr("[Wireguard] Ignoring wireguard run command"));

  streams_->monitoring.Push(StreamLine(MonitoringRunPayload(group_)));
  ASSERT_TRUE(worker_->WaitForStderr("[MONITORING] Job mon-1 failed due to one or more errors"));
  EXPECT_TRUE(worker_->WaitForStderr("[MONITORING] Failed to run VictoriaLogs: "));
  EXPECT_EQ(CountRequests(*orchestrator_, "POST", "/environments/monitoring"), 0u);

  // Delivered again until a run succeeds, as the orchestrator does: a run may meet a fixed host
  // port that a component of a test outside this program still holds.
  fs::create_directories(dir_ / "rclone");
  ASSERT_TRUE(WaitUntil(
      [&] {
        streams_->monitoring.Push(StreamLine(MonitoringRunPayload(group_)));
        return WaitUntil(
            [&] { return CountRequests(*orchestrator_, "POST", "/environments/monitoring") > 0; },
            15s);
      },
      120s));
  auto report = WaitForRequest(*orchestrator_, "POST", "/environments/monitoring");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::parse(report->body), server_role::MonitoringRunDone(group_));
  auto secrets = WaitForRequest(*orchestrator_, "POST", "/secrets", 2);
  ASSERT_TRUE(secrets.has_value()) << "each run asks for the key";
  EXPECT_EQ(json::parse(secrets->body)["secretType"], "monitoring");
  for (const char* component : kComponents) {
    EXPECT_TRUE(harness::ContainerRunning(Container(component))) << component;
    EXPECT_TRUE(harness::ContainerRunning(Container(component) + "-side-task-envoy-proxy"))
        << component;
  }
  // Prometheus scrapes the hosts of the topology delivered before the run.
  EXPECT_THAT(
      ReadFile(DataDir() / "volumes" / Container("prometheus") / "prometheus" / "prometheus.yml"),
      HasSubstr("10.0.0.1"));
  EXPECT_TRUE(streams_->monitoring.WaitUntilClosed());
  EXPECT_EQ(streams_->monitoring.Connections(), 1u);

  auto stopped = server_role::StopWorker(worker_);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.err,
              HasSubstr("[MONITORING] Job completed successfully, stopping monitoring listener"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("clear-secret-key")));
  for (const char* secret : server_role::kMonitoringSecrets) {
    EXPECT_THAT(stopped.err, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(CountRequests(*orchestrator_, "POST", "/environments/monitoring"), 1u);
}

}  // namespace
}  // namespace kestovan::e2e
