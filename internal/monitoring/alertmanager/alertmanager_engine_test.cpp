// The alert manager on the real engine with the stub component image: the recipe's life cycle
// with a new monitoring token as the change, and the owner-only file readable inside.
#include <gtest/gtest.h>

#include "internal/monitoring/alertmanager/alertmanager.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"

namespace kestovan::alertmanager {
namespace {

class AlertManagerEngineTest : public monitoring::testing::MonitoringEngineTest {
 protected:
  void Run(const std::string& token) {
    auto done = client_->Run(token, "load-balancer");
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logs_.Joined();
  }
  std::unique_ptr<Client> client_;
  test_support::LogCapture logs_;
};

TEST_F(AlertManagerEngineTest, ANewTokenIsOneSignalAndAStoppedContainerComesBack) {
  client_ = NewAlertManagerClient({groupUuid_, "ws-1", "https://api.example.com"}, docker_);
  const std::string name = monitoring::ContainerName(monitoring::kAlertManager, groupUuid_);
  const std::string file = "/etc/alertmanager/alertmanager.yml";
  ExpectReloadCycle(name, [&](bool second) { Run(second ? "second" : "first"); });
  EXPECT_EQ(Inspect(name).at("Args"), nlohmann::json::array({"--config.file=" + file}));
  EXPECT_NE(ReadInContainer(name, file).find("token=second"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::alertmanager
