// The metrics store on the real engine with the stub component image: its container and
// sidecar come up with the rendered file readable inside, an unchanged run changes nothing, a
// rotated secret key is taken up by one SIGHUP, and a container stopped by hand comes back.
#include <gtest/gtest.h>

#include "internal/monitoring/mimir/mimir.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"

namespace kestovan::mimir {
namespace {

class MimirEngineTest : public monitoring::testing::MonitoringEngineTest {
 protected:
  void Run(const openapi::EnvironmentMonitoringRunS3Endpoint& s3, bool isFirstCall) {
    auto done = client_->Run(s3, 15, "", "load-balancer", isFirstCall);
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logs_.Joined();
  }
  std::unique_ptr<Client> client_;
  test_support::LogCapture logs_;
};

TEST_F(MimirEngineTest, ReloadsAChangedKeyBySignalAndRecreatesAStoppedContainer) {
  client_ = NewMimirClient({groupUuid_}, docker_);
  const std::string name = monitoring::ContainerName(monitoring::kMimir, groupUuid_);
  const std::string sidecar = name + "-side-task-envoy-proxy";
  auto s3 = monitoring_fixtures::S3Endpoint();

  Run(s3, true);
  ASSERT_TRUE(Running(name));
  EXPECT_TRUE(Running(sidecar));
  const auto args = Inspect(name).at("Args");
  EXPECT_EQ(args, nlohmann::json::array({"-config.file=/etc/mimir/mimir.yml"}));
  EXPECT_NE(ReadInContainer(name, "/etc/mimir/mimir.yml").find(s3.SecretAccessKey),
            std::string::npos);
  const std::string first = Id(name);
  const std::string firstSidecar = Id(sidecar);

  std::string since = harness::EngineNow();
  Run(s3, false);
  EXPECT_EQ(Hangups(name, since), 0);
  EXPECT_EQ(Id(name), first);
  EXPECT_EQ(Id(sidecar), firstSidecar);

  s3.SecretAccessKey = "rotated-key";
  since = harness::EngineNow();
  Run(s3, false);
  EXPECT_EQ(Hangups(name, since), 1);
  EXPECT_EQ(WaitForStubHangups(name, 1), 1);
  EXPECT_EQ(Id(name), first);
  EXPECT_NE(ReadInContainer(name, "/etc/mimir/mimir.yml").find("rotated-key"), std::string::npos);

  StopByHand(name);
  Run(s3, false);
  EXPECT_TRUE(Running(name));
  EXPECT_NE(Id(name), first);
}

}  // namespace
}  // namespace kestovan::mimir
