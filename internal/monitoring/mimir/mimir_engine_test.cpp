// The metrics store on the real engine with the stub component image: the recipe's life cycle
// with a rotated secret key as the change, and the owner-only file readable inside.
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
  auto s3 = monitoring_fixtures::S3Endpoint();
  bool firstCall = true;
  ExpectReloadCycle(name, [&](bool second) {
    if (second) s3.SecretAccessKey = "rotated-key";
    Run(s3, firstCall);
    firstCall = false;
  });
  EXPECT_EQ(Inspect(name).at("Args"), nlohmann::json::array({"-config.file=/etc/mimir/mimir.yml"}));
  // The owner-only file is read through the volume.
  EXPECT_NE(ReadInContainer(name, "/etc/mimir/mimir.yml").find("rotated-key"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::mimir
