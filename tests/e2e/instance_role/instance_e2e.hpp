// tests/e2e/instance_role/instance_e2e.hpp
//
// The fixture of the instance role's end-to-end tests: the worker binary against the fake
// orchestrator, the real engine and the test registry's stub images. Each test has a data
// directory, HOME and run token of its own, and the worker reaches the engine through a
// ScopedEngine: its container lists hold only this run's containers, so the role's "remove
// every platform container not expected" sweeps what this test made and nothing of the tests
// running beside it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e/harness.hpp"
#include "tests/support/e2e/log_shipper.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/engine/scoped_engine.hpp"
#include "tests/support/lxd/lxd_peer.hpp"
#include "tests/support/process/child_process.hpp"

namespace kestovan::e2e {

using json = nlohmann::json;

inline constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline constexpr char kInstance[] = "11111111-aaaa-4aaa-8aaa-111111111111";
inline constexpr char kOtherInstance[] = "22222222-bbbb-4bbb-8bbb-222222222222";

class InstanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    KESTOVAN_REQUIRE_REGISTRY(registry);
    registry_ = registry;
    // Clean-ups remove an image no container (of this run's view) uses; a second tag keeps
    // the images other tests share.
    for (const std::string image : {"service:1", "envoy:1.35", "component:1"}) {
      ASSERT_EQ(harness::Docker({"pull", registry_.marketplace + "/" + image}).status, 0);
      harness::Docker({"tag", registry_.marketplace + "/" + image, "kestovan-test-keep/" + image});
    }
    auto engine = harness::ScopedEngine::Start((dir_ / "engine.sock").string(), run_.token());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    engine_ = std::move(*engine);
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    orchestrator_->Route("PUT", "/services", fake::Reply::Status("204 No Content"));
    orchestrator_->Route("PUT", "/services/health-check", fake::Reply::Status("204 No Content"));
    services_ = orchestrator_->AddStream("/services/subscribe");
    init_ = orchestrator_->AddStream("/instances/subscribe");
    ssh_ = orchestrator_->AddStream("/ssh/instances/subscribe");
    topology_ = orchestrator_->AddStream("/environments/topology/subscribe");
    orchestrator_->Route("PUT", "/instances", fake::Reply::Status("204 No Content"));
    orchestrator_->Route("PUT", "/services/relocate-empty-replicas",
                         fake::Reply::Json("{\"ok\":true}"));
  }

  void TearDown() override {
    if (worker_) {
      worker_->Signal(SIGTERM);
      auto result = worker_->Wait();
      if (HasFailure()) std::cerr << "worker's standard error:\n" << result.err;
    }
    if (engine_) engine_->Stop();
    if (deliveredInit_) RemoveLogShipper(LogShipperName(kGroup, kInstance));
    run_.Cleanup();
  }

  // `env` comes first, so its entries win over the test's own settings of the same name.
  // `args` follow the role's own arguments.
  void StartWorker(const std::vector<std::string>& env = {},
                   const std::vector<std::string>& args = {}) {
    fs::create_directories(dir_ / "spire");  // the SPIRE agent's socket directory, mounted
    std::vector<std::string> settings = env;
    for (std::string& entry : LogShipperEnvironment(dir_)) settings.push_back(std::move(entry));
    settings.insert(settings.end(),
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir_ / "home").string(),
                     "KESTOVAN_DATA_DIR=" + DataDir().string(), "DOCKER_HOST=" + engine_->Host(),
                     "KESTOVAN_MARKETPLACE_REGISTRY=" + registry_.marketplace,
                     "SPIRE_AGENT_SOCKET_DIR=" + (dir_ / "spire").string(), "IGNORE_INCUS=1",
                     "IGNORE_RUN_SPIRE_AGENT=1", "IGNORE_WIREGUARD=1"});
    std::vector<std::string> arguments{"--role=instance",
                                       "--api-orchestrator=" + orchestrator_->Url(),
                                       std::string("--environment-group-uuid=") + kGroup,
                                       std::string("--instance-uuid=") + kInstance};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // Counted from here: a worker started again after another one must have its own stream
    // before a delivery, or the delivery goes to the stream of the one before.
    const size_t streamsBefore = services_->Connections();
    worker_ = std::make_unique<startup::ChildProcess>(WORKER_BINARY, arguments, settings);
    ASSERT_TRUE(services_->WaitForConnections(streamsBefore + 1));
  }

  // Stops the worker and waits for it: every run it started has ended then.
  startup::ChildResult StopWorker() {
    worker_->Signal(SIGTERM);
    auto result = worker_->Wait();
    worker_.reset();
    return result;
  }

  void Deliver(const json& services) {
    services_->Push("data: " + json{{"services", services}, {"jwt", "message-token"}}.dump() +
                    "\n");
  }

  // Sends the state again, as the orchestrator does on every connection cycle, until `done`
  // holds: a delivery that meets a run still at work on its container (its post-start task,
  // say) leaves that container to the next one.
  bool DeliverUntil(const json& services, const std::function<bool()>& done) {
    return WaitUntil(
        [&] {
          Deliver(services);
          return WaitUntil(done, 3s);
        },
        60s);
  }

  std::string ServiceImage() const { return registry_.marketplace + "/service"; }
  std::string Replica(const std::string& what) const {
    return "0a1b2c3d-" + what + "-" + run_.token();
  }
  fs::path DataDir() const { return dir_ / "data"; }

  // A service of the stub image with one replica on this instance.
  json Service(const std::string& jobId, const std::string& containerId,
               const std::string& greeting = "hello") const {
    return {
        {"jobId", jobId},
        {"serviceUuid", "svc-" + run_.token()},
        {"serviceId", "web"},
        {"serviceName", "web"},
        {"environmentUuid", "env-1"},
        {"workspaceUuid", "ws-1"},
        {"desiredState", "DEPLOYED"},
        {"links", json::array()},
        {"environmentVariables", {{{"uuid", "v1"}, {"key", "GREETING"}, {"value", greeting}}}},
        {"serviceConfiguration", {{"docker", {{"image", ServiceImage()}, {"imageVersion", "1"}}}}},
        {"replicas",
         {{{"containerId", containerId},
           {"instanceUuid", kInstance},
           {"desiredState", "DEPLOYED"},
           {"status", "IN_PROGRESS"}}}}};
  }

  // Starts the worker and deploys one replica of the stub service under "job-1".
  void StartAndDeploy(const std::string& containerId) {
    StartWorker();
    Deliver(json::array({Service("job-1", containerId)}));
    ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
    ASSERT_TRUE(Running(containerId));
  }

  // A service of the stub image with no replica and one cron entry on this instance.
  json CronService(const std::string& jobId, json entry) const {
    json service = Service(jobId, "");
    service["replicas"] = json::array();
    entry["instanceUuid"] = kInstance;
    entry["isForceRun"] = false;
    service["cronHistory"] = json::array({entry});
    return service;
  }

  // Makes `service` a database on port 5432 with one backup configuration "cfg-1" ("nightly",
  // database "shop" of user "admin", a clear password) of the image `backupImage`, stored as
  // `storage` says.
  static void AddDatabase(json& service, const std::string& backupImage, const json& storage) {
    service["ports"] = {{{"servicePort", 5432}, {"protocol", "tcp"}, {"isPublic", false}}};
    service["databaseBackupConfigurations"] = {{{"backupUuid", "cfg-1"},
                                                {"backupName", "nightly"},
                                                {"databaseName", "shop"},
                                                {"databaseUser", "admin"},
                                                {"databasePassword", "clear-db-pass"},
                                                {"backupImage", backupImage},
                                                {"backupConfiguration", storage}}};
  }

  // A check running `command` every second, `retries` attempts after the start.
  static json HealthCheck(const std::string& name, const std::vector<std::string>& command,
                          int retries) {
    return {{"name", name},
            {"intervalSeconds", 1},
            {"timeoutSeconds", 2},
            {"initialDelaySeconds", 0},
            {"retries", retries},
            {"restartPolicy", "on-failure"},
            {"exec", {{"command", command}, {"exitCode", 0}}}};
  }

  // A volume with a backup schedule and a format that no container runs: the restore before
  // its replica starts has nothing to do.
  static json ScheduledVolumeRunningNothing() {
    return {{"serviceVolumeUuid", "5e6f7a8b-0000-4000-8000-000000000002"},
            {"name", "data"},
            {"path", "/data"},
            {"backupConfiguration",
             {{"cronPeriod", "0 2 * * *"},
              {"compressionFormat", "none"},
              {"s3Region", ""},
              {"s3Endpoint", ""},
              {"s3AccessKey", ""},
              {"s3SecretKeyUuid", ""},
              {"s3BucketName", ""}}}};
  }

  static json Inspect(const std::string& name) { return harness::InspectContainer(name); }
  static bool Running(const std::string& name) { return harness::ContainerRunning(name); }
  bool NetworkExists(const std::string& name) const {
    return harness::Docker({"network", "inspect", name}).status == 0;
  }

  // The status reports sent so far, as (job id header, body).
  std::vector<std::pair<std::string, json>> Reports() const {
    std::vector<std::pair<std::string, json>> reports;
    for (const auto& request : orchestrator_->Requests()) {
      if (request.method != "PUT" || request.Path() != "/services") continue;
      reports.emplace_back(request.Get("x-job-id").value_or(""), json::parse(request.body));
    }
    return reports;
  }

  // Delivers the initialisation message `line`. The initialisation starts the log shipper,
  // whose names are fixed, so only a test that delivered one removes it at tear-down: the
  // tests outside the host-ports lock run beside it and must leave it alone.
  void PushInit(const std::string& line) {
    deliveredInit_ = true;
    init_->Push(line);
  }

  harness::EngineRun run_;
  TempDir dir_;
  harness::RegistryAccess registry_;
  std::unique_ptr<harness::ScopedEngine> engine_;
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::optional<fake::Stream> services_;
  std::optional<fake::Stream> init_;
  std::optional<fake::Stream> ssh_;
  std::optional<fake::Stream> topology_;
  std::unique_ptr<startup::ChildProcess> worker_;
  bool deliveredInit_ = false;
};

// The instance role with the test daemon as its micro virtual machine manager: this run's
// machine has an image served to the daemon and is deleted at the end of the test.
class InstanceMicroVME2E : public InstanceE2E {
 protected:
  void SetUp() override {
    InstanceE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KESTOVAN_REQUIRE_PEER(lxd_peer::LxdMissing());
    auto image = lxd_peer::ServedImage::Make();
    ASSERT_TRUE(image) << image.error().message();
    image_ = std::move(*image);
    instances_.Add(MicroVMName());
  }

  // The machine's name, which Incus takes (it starts with a letter), and a service of the
  // served image with it as its one replica.
  std::string MicroVMName() const { return "a1b2c3d4-vm-" + run_.token(); }
  json MicroVMService(const std::string& jobId) const {
    json service = Service(jobId, MicroVMName());
    service["serviceConfiguration"] = {{"microvm", {{"image", image_->Url()}}}};
    return service;
  }

  // Starts the worker with the test daemon as its manager; it downloads images into the
  // directory "downloads" of the test. `env` adds settings of the test's own.
  void StartWorkerWithIncus(const std::vector<std::string>& env = {}) {
    fs::create_directories(dir_ / "downloads");
    std::vector<std::string> settings{"IGNORE_INCUS=", "INCUS_SOCKET=" + lxd_peer::SocketPath(),
                                      "INCUS_DOWNLOAD_DIR=" + (dir_ / "downloads").string()};
    settings.insert(settings.end(), env.begin(), env.end());
    StartWorker(settings);
  }

  std::unique_ptr<lxd_peer::ServedImage> image_;
  lxd_peer::LxdInstances instances_;
};

}  // namespace kestovan::e2e
