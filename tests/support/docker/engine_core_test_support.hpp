// tests/support/docker/engine_core_test_support.hpp
//
// The fixture of the tests that launch and clean up containers on the real engine through
// docker::Client: a data directory and HOME of their own, the test registry as the platform's
// image registry, a recording orchestrator for secrets, names unique to the run, and images
// made for one test (clean-up removes an image no container uses, which must never be an image
// that parallel tests share: those are kept by a second tag). Everything is looked at through
// the engine's own command-line client. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/engine/engine_client.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::docker::testing {

class EngineCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    KESTOVAN_REQUIRE_REGISTRY(registry);
    registry_ = registry;
    root_ = std::filesystem::temp_directory_path() / ("kestovan-engine-" + run_.token());
    setenv("KESTOVAN_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", registry_.marketplace.c_str(), 1);
    metadata::Init();
    auto engine = EngineClient::FromEnvironment();
    ASSERT_TRUE(engine.has_value());
    orchestrator_ = std::make_shared<RecordingOrchestrator>();
    client_ = std::make_unique<Client>(std::shared_ptr<DockerCLIInterface>(std::move(*engine)),
                                       nullptr, orchestrator_);
    KeepImage(SharedImage());
  }

  void TearDown() override {
    run_.Cleanup();
    for (const auto& image : madeImages_) harness::Docker({"rmi", "-f", image});
    std::filesystem::remove_all(root_);
  }

  std::string SharedImage() const { return registry_.marketplace + "/service:1"; }

  // Pulls an image of the test registry that parallel tests share and gives it a second tag,
  // which keeps it from being removed by any clean-up: the engine refuses to remove, by id, an
  // image that more than one repository names.
  void KeepImage(const std::string& reference) const {
    ASSERT_EQ(harness::Docker({"pull", reference}).status, 0) << reference;
    const std::string path = reference.substr(reference.find('/') + 1);
    ASSERT_EQ(harness::Docker({"tag", reference, "kestovan-test-keep/" + path}).status, 0);
  }

  // A main container name of the platform's form, unique to this run.
  std::string Main(const std::string& what) const {
    return "0a1b2c3d-" + what + "-" + run_.token();
  }

  // A service of the shared service image, whose containers the run's clean-up finds.
  openapi::ListServicesResponseService Service(const std::string& serviceId = "web") const {
    openapi::ListServicesResponseService service;
    service.ServiceUuid = "svc-" + run_.token();
    service.ServiceId = serviceId;
    service.EnvironmentUuid = "env-1";
    service.WorkspaceUuid = "ws-1";
    service.JobId = "job-1";
    service.ServiceConfiguration.Docker.Image = registry_.marketplace + "/service";
    service.ServiceConfiguration.Docker.ImageVersion = "1";
    return service;
  }

  // Makes the docker configuration run an image of its own: the service image with one more
  // label, pushed to the test registry and then dropped locally, so the launch pulls it.
  void UseImageOfItsOwn(openapi::ListServicesResponseService& service) {
    const std::string repository = "run-" + run_.token() + "-" + std::to_string(madeImages_.size());
    const std::string pushed = registry_.address + "/" + repository + ":1";
    const std::string temporary = "image-" + run_.token();
    ASSERT_EQ(
        harness::Docker({"create", "--name", temporary, "--label", run_.Label(), SharedImage()})
            .status,
        0);
    auto committed =
        harness::Docker({"commit", "--change", "LABEL " + run_.Label(), temporary, pushed});
    harness::Docker({"rm", "-f", temporary});
    ASSERT_EQ(committed.status, 0) << committed.err;
    auto pushedResult = harness::Docker({"--config", DockerConfig(), "push", pushed});
    ASSERT_EQ(pushedResult.status, 0) << pushedResult.err;
    harness::Docker({"rmi", pushed});
    madeImages_.push_back(registry_.marketplace + "/" + repository + ":1");
    service.ServiceConfiguration.Docker.Image = registry_.marketplace + "/" + repository;
    service.ServiceConfiguration.Docker.ImageVersion = "1";
  }

  // The engine's inspection of a container, or null when it has none of that name.
  nlohmann::json Inspect(const std::string& name) const {
    auto inspected = harness::Docker({"inspect", "--type", "container", name});
    if (inspected.status != 0) return nullptr;
    return nlohmann::json::parse(inspected.out).at(0);
  }
  bool NetworkExists(const std::string& name) const {
    return harness::Docker({"network", "inspect", name}).status == 0;
  }
  bool ImageExists(const std::string& reference) const {
    return harness::Docker({"image", "inspect", reference}).status == 0;
  }
  std::filesystem::path VolumeDir(const std::string& main) const {
    return root_ / "data" / "volumes" / main;
  }
  std::filesystem::path MetadataDir(const std::string& name) const {
    return root_ / "data" / "containers" / name;
  }

  harness::EngineRun run_;
  harness::RegistryAccess registry_;
  std::filesystem::path root_;
  std::shared_ptr<RecordingOrchestrator> orchestrator_;
  std::unique_ptr<Client> client_;

 private:
  // A client configuration holding the test account, for pushes only.
  std::string DockerConfig() {
    const auto dir = root_ / "docker-config";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string account = registry_.user + ":" + registry_.password;
    const auto file = dir / "config.json";
    {
      std::ofstream out(file);
      out << nlohmann::json{{"auths",
                             {{registry_.address, {{"auth", base64::EncodeStd(account)}}}}}}
                 .dump();
    }
    ::chmod(file.c_str(), 0600);
    return dir.string();
  }

  std::vector<std::string> madeImages_;
};

}  // namespace kestovan::docker::testing
