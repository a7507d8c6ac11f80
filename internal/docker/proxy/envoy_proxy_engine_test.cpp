// The sidecar and the load-balancer proxies on the real engine, through docker::Client, with
// the stand-in envoy, haproxy and nginx images of the test registry (they stay up and take
// SIGHUP without ending). Signals are read back from the engine's own event log.
#include "internal/docker/proxy/envoy_proxy_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/docker/engine/engine_client.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The real engine, except that a signal can be made to fail as it does when the container
// ends between the running check and the signal.
class SignalFailingEngine : public EngineClient {
 public:
  using EngineClient::EngineClient;
  std::atomic<bool> refuseSignals{false};

  Result<> ContainerKill(const Context& ctx, const std::string& container,
                         const std::string& signal) override {
    if (refuseSignals) return Failf("Container {} is not running", container);
    return EngineClient::ContainerKill(ctx, container, signal);
  }
};

using test_support::ReadFile;

class ProxyEngineTest : public testing::EngineCoreTest {
 protected:
  void SetUp() override {
    EngineCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(root_ / "spire");
    setenv("SPIRE_AGENT_SOCKET_DIR", (root_ / "spire").c_str(), 1);
    auto endpoint = EndpointFromEnvironment();
    ASSERT_TRUE(endpoint.has_value());
    engine_ = std::make_shared<SignalFailingEngine>(*endpoint);
    client_ = std::make_unique<Client>(engine_, nullptr, orchestrator_);
  }
  void TearDown() override {
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    EngineCoreTest::TearDown();
  }

  std::string Logs() const { return logs_.Joined(); }

  std::string Id(const std::string& name) const {
    auto inspected = Inspect(name);
    return inspected.is_null() ? "" : inspected.at("Id").get<std::string>();
  }
  bool Running(const std::string& name) const {
    auto inspected = Inspect(name);
    return !inspected.is_null() && inspected.at("State").at("Running").get<bool>();
  }
  // The host directory mounted at `destination`, or "".
  std::string MountSource(const std::string& name, const std::string& destination) const {
    const nlohmann::json inspected = Inspect(name);
    for (const auto& mount : inspected.at("Mounts")) {
      if (mount.at("Destination") == destination) return mount.at("Source").get<std::string>();
    }
    return "";
  }

  // A link to `to` through the mesh, with one healthy replica.
  static openapi::ListServicesResponseServiceLink MeshLink(const std::string& to, int port,
                                                           int local) {
    openapi::ListServicesResponseServiceLink link;
    link.ToServiceId = to;
    link.ToServicePort = port;
    link.LocalExposedPort = local;
    link.ToServiceProtocol = "tcp";
    openapi::ListServiceResponseReplica replica;
    replica.ContainerId = "r1";
    replica.PrivateIp = "10.0.0.1";
    replica.CanReceiveTraffic = true;
    openapi::ServiceDeploymentReplicaPort p;
    p.ServicePort = port;
    p.ServiceMeshPort = port + 10000;
    p.Protocol = "tcp";
    replica.Ports = {p};
    link.Replicas = {replica};
    return link;
  }

  // A link with one public rule.
  static openapi::ListServicesResponseServiceLink PublicLink(const std::string& to, int local,
                                                             int publicPort,
                                                             const std::string& protocol) {
    openapi::ListServicesResponseServiceLink link = MeshLink(to, 8080, local);
    openapi::ServiceRunLoadBalancerRule rule;
    rule.PublicPort = publicPort;
    rule.ServicePort = 8080;
    rule.ServiceId = to;
    rule.LoadBalancerRuleUuid = "rule-" + to;
    rule.Domain = to + ".example.com";
    rule.Protocol = protocol;
    link.LoadBalancerRules = {rule};
    return link;
  }

  std::shared_ptr<SignalFailingEngine> engine_;
  test_support::LogCapture logs_;
};

TEST_F(ProxyEngineTest, TheSidecarRunsOnThroughLinkChangesAndIsRecreatedForANewBootstrap) {
  const std::string main = Main("mesh");
  const std::string sidecar = main + "-side-task-envoy-proxy";
  const std::filesystem::path dir = VolumeDir(main) / "envoy";
  openapi::ListServicesResponseService s = Service("app");
  s.Links = {MeshLink("db", 5432, 7432)};

  ASSERT_TRUE(ReloadEnvoyProxy(*client_, s, main, {}, true, true, "").has_value()) << Logs();
  const std::string first = Id(sidecar);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(Running(sidecar));
  EXPECT_EQ(MountSource(sidecar, "/etc/envoy"), dir.string());
  EXPECT_EQ(Inspect(sidecar).at("Config").at("Hostname"), "kestovan-service-mesh");

  // The same input again: no file is written, the sidecar stays.
  const auto written = [&] {
    return std::vector{std::filesystem::last_write_time(dir / "envoy.yaml"),
                       std::filesystem::last_write_time(dir / "cds.yaml"),
                       std::filesystem::last_write_time(dir / "lds.yaml")};
  };
  const auto before = written();
  ASSERT_TRUE(ReloadEnvoyProxy(*client_, s, main, {}, false, true, "").has_value()) << Logs();
  EXPECT_EQ(written(), before);
  EXPECT_EQ(Id(sidecar), first);

  // A new link: the dynamic files are replaced, the proxy keeps running.
  s.Links.push_back(MeshLink("cache", 6379, 7379));
  ASSERT_TRUE(ReloadEnvoyProxy(*client_, s, main, {}, false, true, "").has_value()) << Logs();
  EXPECT_EQ(Id(sidecar), first);
  EXPECT_TRUE(Running(sidecar));
  EXPECT_THAT(ReadFile(dir / "cds.yaml"), HasSubstr("cache"));
  EXPECT_THAT(ReadFile(dir / "lds.yaml"), HasSubstr("7379"));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "envoy.yaml"), before[0]);
  EXPECT_FALSE(std::filesystem::exists(dir / "cds.yaml.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lds.yaml.tmp"));
  EXPECT_THAT(Logs(), HasSubstr("[ENVOY] CDS config file changed"));

  // A bootstrap that differs from the one this worker renders (left by another version):
  // envoy reads it only at start, so the sidecar is made again.
  { std::ofstream(dir / "envoy.yaml") << "node: {}\n"; }
  ASSERT_TRUE(ReloadEnvoyProxy(*client_, s, main, {}, false, true, "").has_value()) << Logs();
  const std::string second = Id(sidecar);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Running(sidecar));

  // Its address on the main container's network.
  auto address = GetEnvoyIpAddress(*client_, main);
  ASSERT_TRUE(address.has_value()) << address.error().message();
  EXPECT_EQ(*address, Inspect(sidecar)
                          .at("NetworkSettings")
                          .at("Networks")
                          .at(main)
                          .at("IPAddress")
                          .get<std::string>());

  // Stopped: gone with its hash, the files stay for the next start.
  StopEnvoyProxy(*client_, main);
  EXPECT_TRUE(Inspect(sidecar).is_null());
  EXPECT_FALSE(std::filesystem::exists(MetadataDir(sidecar) / "hash"));
  EXPECT_TRUE(std::filesystem::exists(dir / "cds.yaml"));
  EXPECT_FALSE(GetEnvoyIpAddress(*client_, main).has_value());
}

TEST_F(ProxyEngineTest, HaproxyIsSignalledOnlyOnChangeAndRecreatedWhenStoppedOrSignalFails) {
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Main("lb");
  const std::string& name = replica.ContainerId;
  openapi::ListServicesResponseService s = Service("load-balancer");
  s.Links = {PublicLink("www", 7080, 80, "tcp")};

  ASSERT_TRUE(ReloadHaproxy(*client_, s, replica, false).has_value()) << Logs();
  const std::string first = Id(name);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(Running(name));
  EXPECT_EQ(MountSource(name, "/usr/local/etc/haproxy"), (VolumeDir(name) / "haproxy").string());
  EXPECT_THAT(Inspect(name).at("Config").at("Env"),
              Contains("HAPROXY_CUSTOM_UID=" + std::to_string(::getuid())));

  // Nothing changed: no signal.
  const std::string since = harness::EngineNow();
  ASSERT_TRUE(ReloadHaproxy(*client_, s, replica, false).has_value()) << Logs();
  EXPECT_EQ(harness::Hangups(name, since), 0);
  EXPECT_EQ(Id(name), first);

  // A new rule: one SIGHUP to the running proxy, which stays.
  s.Links.push_back(PublicLink("api", 7081, 80, "tcp"));
  ASSERT_TRUE(ReloadHaproxy(*client_, s, replica, false).has_value()) << Logs();
  EXPECT_EQ(harness::Hangups(name, since), 1);
  EXPECT_EQ(Id(name), first);
  EXPECT_TRUE(Running(name));
  EXPECT_THAT(ReadFile(VolumeDir(name) / "haproxy" / "haproxy.cfg"), HasSubstr("bk_api_8080_tcp"));

  // Stopped behind the worker's back: made again, without a signal.
  ASSERT_EQ(harness::Docker({"stop", "-t", "1", name}).status, 0);
  const std::string afterStop = harness::EngineNow();
  ASSERT_TRUE(ReloadHaproxy(*client_, s, replica, false).has_value()) << Logs();
  const std::string second = Id(name);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Running(name));
  EXPECT_EQ(harness::Hangups(name, afterStop), 0);

  // A change whose signal fails: the proxy is made again instead.
  engine_->refuseSignals = true;
  s.Links.pop_back();
  ASSERT_TRUE(ReloadHaproxy(*client_, s, replica, false).has_value()) << Logs();
  EXPECT_NE(Id(name), second);
  EXPECT_TRUE(Running(name));
  EXPECT_THAT(Logs(), HasSubstr("[HAPROXY] Failed to send signal SIGHUP to container " + name));
  EXPECT_THAT(Logs(), HasSubstr("[HAPROXY] => force restart"));
}

TEST_F(ProxyEngineTest, TheCustomLoadBalancerRunsOnTheHostNetworkTowardsTheSidecar) {
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Main("clb");
  const std::string& name = replica.ContainerId;
  openapi::ListServicesResponseService s = Service("custom-load-balancer");
  s.Links = {PublicLink("game", 7101, 7777, "udp")};

  ASSERT_TRUE(ReloadEnvoyProxy(*client_, s, name, {}, true, false, "").has_value()) << Logs();
  auto sidecarAddress = GetEnvoyIpAddress(*client_, name);
  ASSERT_TRUE(sidecarAddress.has_value()) << Logs();

  ASSERT_TRUE(ReloadNginx(*client_, s, replica, false).has_value()) << Logs();
  const std::string first = Id(name);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(Running(name));
  EXPECT_EQ(Inspect(name).at("HostConfig").at("NetworkMode"), "host");
  EXPECT_EQ(MountSource(name, "/etc/nginx"), (VolumeDir(name) / "nginx").string());
  const std::string conf = ReadFile(VolumeDir(name) / "nginx" / "nginx.conf");
  EXPECT_THAT(conf, HasSubstr("listen 7777 udp;"));
  EXPECT_THAT(conf, HasSubstr("proxy_pass " + *sidecarAddress + ":7101;"));

  // The same input: no signal, the same container.
  const std::string since = harness::EngineNow();
  ASSERT_TRUE(ReloadNginx(*client_, s, replica, false).has_value()) << Logs();
  EXPECT_EQ(harness::Hangups(name, since), 0);
  EXPECT_EQ(Id(name), first);
  EXPECT_THAT(Logs(), HasSubstr("[NGINX] Nginx container " + name +
                                " already running: no need to start it again."));

  // A new public port: nginx reloads in place.
  s.Links.push_back(PublicLink("chat", 7102, 7778, "tcp"));
  ASSERT_TRUE(ReloadNginx(*client_, s, replica, false).has_value()) << Logs();
  EXPECT_EQ(harness::Hangups(name, since), 1);
  EXPECT_EQ(Id(name), first);
  EXPECT_THAT(ReadFile(VolumeDir(name) / "nginx" / "nginx.conf"), HasSubstr("listen 7778;"));
  EXPECT_THAT(Logs(), Not(HasSubstr("Send Sighup")));
}

}  // namespace
}  // namespace kestovan::docker
