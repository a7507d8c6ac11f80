// The metrics store's run against a recording engine: what it asks of the sidecar and the
// container, and how its failures read.
#include "internal/monitoring/mimir/mimir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/metadata/settings.hpp"
#include "tests/support/docker/proxy/envoy_proxy_test_fake.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::mimir {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGroup[] = "0a1b2c3d-1111-4222-8333-444455556666";
constexpr char kName[] = "0a1b2c3d-monitoring-mimir-0a1b2c3d";
constexpr char kSidecar[] = "0a1b2c3d-monitoring-mimir-0a1b2c3d-side-task-envoy-proxy";

class MimirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", dir_.path().c_str(), 1);
    metadata::Init();
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
    unsetenv("KESTOVAN_DOCKER_MIMIR_IMAGE");
    unsetenv("KESTOVAN_DOCKER_MIMIR_IMAGE_VERSION");
  }

  Result<> Run(bool isFirstCall) {
    return client_.Run(monitoring_fixtures::S3Endpoint(), 15, "10GB", "load-balancer", isFirstCall);
  }

  test_support::TempDir dir_;
  std::shared_ptr<docker::FakeProxyEngine> engine_ = std::make_shared<docker::FakeProxyEngine>();
  Client client_{{kGroup}, engine_};
  test_support::LogCapture logs_;
};

TEST_F(MimirTest, TheSidecarIsFreshOnlyOnTheFirstMessageAndTheContainerRunsTheFile) {
  engine_->needsRestart = true;
  ASSERT_TRUE(Run(true)) << logs_.Joined();
  ASSERT_TRUE(Run(false)) << logs_.Joined();
  EXPECT_THAT(engine_->calls, Contains(std::string("NeedsContainerRestart ") + kSidecar +
                                       " fresh=true outdated=false"));
  EXPECT_THAT(engine_->calls, Contains(std::string("NeedsContainerRestart ") + kSidecar +
                                       " fresh=false outdated=false"));
  EXPECT_THAT(engine_->calls, Not(Contains(std::string("NeedsContainerRestart ") + kName +
                                           " fresh=false outdated=false")));

  const auto& run = engine_->runs.back();
  ASSERT_EQ(run.containerId, kName);
  const auto& docker = run.service.ServiceConfiguration.Docker;
  EXPECT_EQ(docker.Image, "registry.test/mimir");
  EXPECT_EQ(docker.ImageVersion, "2.17");
  EXPECT_EQ(docker.Args, R"(["-config.file=/etc/mimir/mimir.yml"])");
  ASSERT_EQ(run.service.Volumes.size(), 2u);
  EXPECT_EQ(run.service.Volumes[0].Name, "mimir");
  EXPECT_EQ(run.service.Volumes[0].Path, "/etc/mimir");
  EXPECT_EQ(run.service.Volumes[1].Name, "data");
  EXPECT_EQ(run.service.Volumes[1].Path, "/data/mimir");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "volumes" / kName / "mimir" / "mimir.yml"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "volumes" / kName / "data"));
  EXPECT_EQ(logs_.CountContaining(std::string("[Mimir] -- Compile Template for container ") +
                                  kName + "..."),
            2u);
  EXPECT_EQ(logs_.CountContaining(std::string("[Mimir] Start container ") + kName), 2u);
  // The clear key is in the file only.
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(monitoring_fixtures::S3Endpoint().SecretAccessKey)));
}

TEST_F(MimirTest, ARenderFailureEndsTheRunBeforeTheContainer) {
  std::filesystem::create_directories(dir_ / "volumes" / kName / "mimir" / "mimir.yml");
  auto failed = Run(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to create main config file: "));
  EXPECT_THAT(engine_->calls,
              Not(Contains(HasSubstr(std::string("NeedsContainerRestart ") + kName + " "))));
}

TEST_F(MimirTest, ASidecarFailureEndsTheRunAsItIs) {
  engine_->needsRestart = Failf("engine down");
  auto failed = Run(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "engine down");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "volumes" / kName / "mimir"));
}

}  // namespace
}  // namespace kestovan::mimir
