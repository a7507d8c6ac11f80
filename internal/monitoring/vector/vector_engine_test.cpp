// The shipper and the aggregator on the real engine with the stub component image: each runs
// behind its sidecar, an unchanged run touches nothing, a changed "vector.yaml" is taken up by
// one SIGHUP, and a changed replay script alone by none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/monitoring/recipe/services.hpp"
#include "internal/monitoring/vector/vector.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"

namespace kestovan::vector {
namespace {

class VectorEngineTest : public monitoring::testing::MonitoringEngineTest {
 protected:
  void SetUp() override {
    MonitoringEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A socket path of the test's own: the stub never reads it.
    socket_ = root_ / "engine.sock";
    std::ofstream(socket_).flush();
    setenv("DOCKER_SOCKET_PATH", socket_.c_str(), 1);
    client_ = NewVectorClient({.EnvironmentGroupUuid = groupUuid_, .InstanceUuid = instanceUuid_},
                              docker_);
  }
  void TearDown() override {
    unsetenv("DOCKER_SOCKET_PATH");
    MonitoringEngineTest::TearDown();
  }

  static std::string Sidecar(const std::string& name) { return name + "-side-task-envoy-proxy"; }
  // The host directory `sub` of container `name`.
  std::filesystem::path Dir(const std::string& name, const std::string& sub) const {
    return VolumeDir(name) / sub;
  }
  // Appends a line to a rendered file, as a hand edit would.
  static void Touch(const std::filesystem::path& file) {
    std::ofstream(file, std::ios::app) << "# edited\n";
  }

  std::filesystem::path socket_;
  std::unique_ptr<Client> client_;
  test_support::LogCapture logs_;
};

TEST_F(VectorEngineTest, TheShipperRunsBehindItsSidecarAndIsSignalledOnlyOnAChange) {
  const std::string name =
      monitoring::ContainerName(monitoring::kVectorClient, groupUuid_, instanceUuid_);
  auto first = client_->RunVectorClient(true);
  ASSERT_TRUE(first) << first.error().message() << "\n" << logs_.Joined();
  ASSERT_TRUE(Running(name));
  EXPECT_TRUE(Running(Sidecar(name)));
  EXPECT_NE(ReadInContainer(name, "/etc/vector/vector.yaml").find(instanceUuid_),
            std::string::npos);
  const nlohmann::json inspected = Inspect(name);
  bool socketMounted = false;
  for (const auto& mount : inspected.at("Mounts")) {
    if (mount.at("Destination") == "/var/run/docker.sock") {
      socketMounted = mount.at("Source") == socket_.string();
    }
  }
  EXPECT_TRUE(socketMounted) << inspected.at("Mounts").dump();
  EXPECT_EQ(inspected.at("HostConfig").at("PortBindings").at("6000/tcp").at(0).at("HostIp"),
            "127.0.0.1");
  EXPECT_TRUE(logs_.Contains("[VectorClient] -- Compile Template for container " + name + "..."));
  EXPECT_TRUE(logs_.Contains("[VectorClient] Start container " + name));
  const std::string id = Id(name);
  const std::string sidecarId = Id(Sidecar(name));

  std::string since = harness::EngineNow();
  ASSERT_TRUE(client_->RunVectorClient(false));
  EXPECT_EQ(Hangups(name, since), 0);
  EXPECT_EQ(Id(name), id);
  EXPECT_EQ(Id(Sidecar(name)), sidecarId);

  // A file that no longer holds what the run renders is written back and signalled once.
  Touch(Dir(name, "vector") / "vector.yaml");
  since = harness::EngineNow();
  ASSERT_TRUE(client_->RunVectorClient(false));
  EXPECT_EQ(Hangups(name, since), 1);
  EXPECT_EQ(WaitForStubHangups(name, 1), 1);
  EXPECT_EQ(Id(name), id);
  EXPECT_EQ(ReadInContainer(name, "/etc/vector/vector.yaml").find("# edited"), std::string::npos);
}

TEST_F(VectorEngineTest, TheAggregatorReadsItsOwnerOnlyFileAndIgnoresAScriptChange) {
  const std::string name = monitoring::ContainerName(monitoring::kVectorServer, groupUuid_);
  auto endpoint = monitoring_fixtures::S3Endpoint();
  auto first = client_->RunVectorServer(endpoint, true);
  ASSERT_TRUE(first) << first.error().message() << "\n" << logs_.Joined();
  ASSERT_TRUE(Running(name));
  EXPECT_TRUE(Running(Sidecar(name)));
  const std::filesystem::path config = Dir(name, "vector") / "vector.yaml";
  EXPECT_EQ(monitoring_fixtures::PermissionBits(config), 0600u);
  EXPECT_NE(ReadInContainer(name, "/etc/vector/vector.yaml").find(endpoint.SecretAccessKey),
            std::string::npos)
      << "the container reads the owner-only file through its volume";
  EXPECT_NE(ReadInContainer(name, "/data/backups/.restore.sh").find("BACKUP_DIR="),
            std::string::npos);
  EXPECT_FALSE(logs_.Contains(endpoint.SecretAccessKey));
  const std::string id = Id(name);

  std::string since = harness::EngineNow();
  ASSERT_TRUE(client_->RunVectorServer(endpoint, false));
  EXPECT_EQ(Hangups(name, since), 0);
  EXPECT_EQ(Id(name), id);

  // The replay script alone: rewritten, no signal.
  Touch(Dir(name, "backups") / ".restore.sh");
  since = harness::EngineNow();
  ASSERT_TRUE(client_->RunVectorServer(endpoint, false));
  EXPECT_EQ(Hangups(name, since), 0);
  EXPECT_EQ(ReadInContainer(name, "/data/backups/.restore.sh").find("# edited"), std::string::npos);

  // New object-storage keys: one signal, same container, still owner-only.
  endpoint.SecretAccessKey = "rotated-secret";
  since = harness::EngineNow();
  ASSERT_TRUE(client_->RunVectorServer(endpoint, false));
  EXPECT_EQ(Hangups(name, since), 1);
  EXPECT_EQ(Id(name), id);
  EXPECT_EQ(monitoring_fixtures::PermissionBits(config), 0600u);
  EXPECT_FALSE(logs_.Contains("rotated-secret"));
}

// An id outside the uuid form stops the shipper's run before anything reaches the engine.
TEST_F(VectorEngineTest, AHostileInstanceIdTouchesNothing) {
  Client hostile({.EnvironmentGroupUuid = groupUuid_, .InstanceUuid = "x\"\n  evil: {}"},
                 monitoring::EngineOf(docker_));
  auto run = hostile.RunVectorClient(true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "invalid instance uuid \"x\\\"\\n  evil: {}\"");
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "volumes"));
}

}  // namespace
}  // namespace kestovan::vector
