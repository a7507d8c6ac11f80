// The alert manager's run against a recording engine: a refused API URL stops it before
// anything is touched, its sidecar is fresh on every run, a new token is a reload by signal,
// and the token never reaches the log.
#include "internal/monitoring/alertmanager/alertmanager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/monitoring/fake_engine_test.hpp"

namespace kestovan::alertmanager {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The name is written out instead of being built with ContainerName, so a change in the naming
// shows up here. It carries the first segment of the group's UUID, "0a1b2c3d", at both ends.
constexpr char kGroup[] = "0a1b2c3d-1111-4222-8333-444455556666";
constexpr char kName[] = "0a1b2c3d-monitoring-alertmanager-0a1b2c3d";

// Builds clients on the recording engine and picks the calls that matter out of its list.
class AlertManagerTest : public monitoring::testing::FakeEngineTest {
 protected:
  Client NewClient(std::string apiUrl) {
    return Client({kGroup, "ws-1", std::move(apiUrl)}, engine_);
  }
  // Leaves out the sidecar, whose name begins with the same text: the component's name must end
  // the call or be followed by a blank, and in "<name>-side-task-envoy-proxy" a dash follows.
  std::vector<std::string> ComponentCalls() const {
    std::vector<std::string> calls;
    for (const auto& call : engine_->calls) {
      if (call.ends_with(kName) || call.find(kName + std::string(" ")) != std::string::npos) {
        calls.push_back(call);
      }
    }
    return calls;
  }
};

TEST_F(AlertManagerTest, AnEmptyOrBadApiUrlIsRefusedBeforeAnythingIsTouched) {
  // Both refusals contain "API URL", though the empty one has a text of its own.
  for (const char* apiUrl : {"", "api.example.com/\"x"}) {
    auto client = NewClient(apiUrl);
    auto refused = client.Run("secret-token", "load-balancer");
    ASSERT_FALSE(refused) << apiUrl;
    EXPECT_THAT(refused.error().message(), HasSubstr("API URL"));
  }
  // Looked at after both runs, so creating the clients is covered as well; the missing "volumes"
  // directory shows that no configuration directory was made.
  EXPECT_THAT(engine_->calls, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "volumes"));
}

TEST_F(AlertManagerTest, ANewTokenIsAReloadAndTheSidecarIsFreshEveryTime) {
  auto client = NewClient("https://api.example.com");
  engine_->needsRestart = true;  // the first run creates both containers
  ASSERT_TRUE(client.Run("first-token", "load-balancer")) << logs_.Joined();
  engine_->needsRestart = false;
  // The same token renders the same file, so this run ends after the check; only the third, with
  // another token, has something to signal.
  ASSERT_TRUE(client.Run("first-token", "load-balancer")) << logs_.Joined();
  ASSERT_TRUE(client.Run("second-token", "load-balancer")) << logs_.Joined();

  const std::string check =
      std::string("NeedsContainerRestart ") + kName + " fresh=true outdated=false";
  // Five calls for three runs: check and start, check alone, check and signal. No signal follows
  // the start, as a new container reads the file by itself.
  EXPECT_THAT(ComponentCalls(),
              ElementsAre(check, std::string("RunContainer ") + kName, check, check,
                          std::string("SendSignalToContainer ") + kName + " SIGHUP"));
  const std::string sidecar = std::string(kName) + "-side-task-envoy-proxy";
  // One fresh check per run, including the two in which nothing is created.
  EXPECT_EQ(std::count(engine_->calls.begin(), engine_->calls.end(),
                       "NeedsContainerRestart " + sidecar + " fresh=true outdated=false"),
            3);

  // The component starts after its sidecar, and the later runs start nothing, so the last record
  // is the alert manager's.
  const auto& record = engine_->runs.back().service;
  EXPECT_EQ(record.ServiceConfiguration.Docker.Image, "registry.test/alertmanager");
  EXPECT_EQ(record.ServiceConfiguration.Docker.ImageVersion, "0.32");
  EXPECT_EQ(record.ServiceConfiguration.Docker.Args,
            R"(["--config.file=/etc/alertmanager/alertmanager.yml"])");
  ASSERT_EQ(record.Volumes.size(), 2u);
  EXPECT_EQ(record.Volumes[0].Name, "alertmanager");
  EXPECT_EQ(record.Volumes[0].Path, "/etc/alertmanager");
  EXPECT_EQ(record.Volumes[1].Name, "data");
  EXPECT_EQ(record.Volumes[1].Path, "/data/alertmanager");

  // Logged in the second run too: the file is rendered each time to find out whether it changed.
  EXPECT_EQ(logs_.CountContaining(std::string("[AlertManager] -- Compile Template for container ") +
                                  kName + "..."),
            3u);
  EXPECT_EQ(logs_.CountContaining("[AlertManager] Start container"), 0u);
  // Both tokens are looked for, since the log covers all three runs.
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr("first-token")));
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr("second-token")));
}

}  // namespace
}  // namespace kestovan::alertmanager
