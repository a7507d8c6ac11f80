// The metrics store's run against a recording engine: what it asks of the sidecar and the
// container, and how its failures read.
#include "internal/monitoring/mimir/mimir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/monitoring/fake_engine_test.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"

namespace kestovan::mimir {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using monitoring_fixtures::kGroup;
// Names are spelled out here rather than built with the recipe's own helper, so a change in the
// naming scheme shows up as a failure.
constexpr char kName[] = "0a1b2c3d-monitoring-mimir-0a1b2c3d";
// The sidecar's name is the container's name plus a suffix, so a substring search for the
// container's name also finds the sidecar.
constexpr char kSidecar[] = "0a1b2c3d-monitoring-mimir-0a1b2c3d-side-task-envoy-proxy";

class MimirTest : public monitoring::testing::FakeEngineTest {
 protected:
  Result<> Run(bool isFirstCall) {
    return client_.Run(monitoring_fixtures::S3Endpoint(), 15, "10GB", "load-balancer", isFirstCall);
  }

  Client client_{{kGroup}, engine_};
};

TEST_F(MimirTest, TheSidecarIsFreshOnlyOnTheFirstMessageAndTheContainerRunsTheFile) {
  // With a restart reported as needed on both runs, each run goes as far as starting the
  // container, which the counts of two below rely on.
  engine_->needsRestart = true;
  ASSERT_TRUE(Run(true)) << logs_.Joined();
  ASSERT_TRUE(Run(false)) << logs_.Joined();
  EXPECT_THAT(engine_->calls, Contains(std::string("NeedsContainerRestart ") + kSidecar +
                                       " fresh=true outdated=false"));
  EXPECT_THAT(engine_->calls, Contains(std::string("NeedsContainerRestart ") + kSidecar +
                                       " fresh=false outdated=false"));
  // This rules out just one call, the container asked about with neither flag set. It does not pin
  // down which of the two flags is set.
  EXPECT_THAT(engine_->calls, Not(Contains(std::string("NeedsContainerRestart ") + kName +
                                           " fresh=false outdated=false")));

  // The last recorded start belongs to the second run. The id is asserted first, because a sidecar
  // started last would make the checks after it read the wrong service.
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
  EXPECT_TRUE(std::filesystem::is_regular_file(VolumeDir(kName) / "mimir" / "mimir.yml"));
  EXPECT_TRUE(std::filesystem::is_directory(VolumeDir(kName) / "data"));
  // Two runs, two messages: the second run compiles the template again even though its settings
  // are the same.
  EXPECT_EQ(logs_.CountContaining(std::string("[Mimir] -- Compile Template for container ") +
                                  kName + "..."),
            2u);
  EXPECT_EQ(logs_.CountContaining(std::string("[Mimir] Start container ") + kName), 2u);
  // The clear key is in the file only.
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr(monitoring_fixtures::S3Endpoint().SecretAccessKey)));
}

TEST_F(MimirTest, ARenderFailureEndsTheRunBeforeTheContainer) {
  // A directory standing where the file has to go makes the write fail without any change to the
  // engine.
  std::filesystem::create_directories(VolumeDir(kName) / "mimir" / "mimir.yml");
  auto failed = Run(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to create main config file: "));
  // The space after the name matters: without it the pattern would also match the sidecar's call,
  // whose name begins with the container's.
  EXPECT_THAT(engine_->calls,
              Not(Contains(HasSubstr(std::string("NeedsContainerRestart ") + kName + " "))));
}

TEST_F(MimirTest, ASidecarFailureEndsTheRunAsItIs) {
  // The fake's answer can also be an error, which here meets the first restart question, the
  // sidecar's.
  engine_->needsRestart = Failf("engine down");
  auto failed = Run(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "engine down");
  // No configuration directory shows that the sidecar is dealt with before anything is rendered.
  EXPECT_FALSE(std::filesystem::exists(VolumeDir(kName) / "mimir"));
}

}  // namespace
}  // namespace kestovan::mimir
