/*
 * Checks the sidecar's reload, address and stop operations against a fake engine that records
 * calls and returns preset results, so no container runs. The configuration files are real and go
 * to a temporary data directory, which lets a second reload in the same test see what the first
 * one wrote. Several tests depend on that sequence: whether the sidecar is started again follows
 * from the files left by earlier reloads and from the engine's preset answer. Log lines are
 * captured as well, since they show which branch was taken.
 */
#include "internal/docker/proxy/envoy_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/log.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/docker/proxy/envoy_proxy_test_fake.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kReplica[] = "0a1b2c3d-app-4e5f6a7b";
// Spelled out in full instead of built with GetEnvoyServiceId, so a change in the naming rule
// makes the tests fail.
constexpr char kSidecar[] = "0a1b2c3d-app-4e5f6a7b-side-task-envoy-proxy";

class EnvoyProxyTest : public ::testing::Test {
 protected:
  // Clears image and socket settings inherited from the caller's environment, because the expected
  // defaults such as "registry.test/envoy" depend on their absence.
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", root_.c_str(), 1);
    metadata::Init();
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
    unsetenv("KESTOVAN_DOCKER_ENVOY_IMAGE");
    unsetenv("KESTOVAN_DOCKER_ENVOY_IMAGE_VERSION");
    log::SetSinkForTesting([this](std::string_view line) { logs_ += std::string(line) + "\n"; });
  }
  // The sink captures `this`, so it must be removed before the fixture and its `logs_` are
  // destroyed.
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  static openapi::ListServicesResponseService Service() {
    openapi::ListServicesResponseService s;
    s.ServiceId = "app";
    s.ServiceName = "app";
    s.ServiceUuid = "svc-uuid";
    s.EnvironmentUuid = "env-uuid";
    return s;
  }

  // One replica that can receive traffic, with its mesh port 10000 above the service port: 5432
  // gives 15432.
  static openapi::ListServicesResponseServiceLink Link(std::string to, int port, int local) {
    openapi::ListServicesResponseServiceLink link;
    link.ToServiceId = std::move(to);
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

  // Listed with 8080 before 53 on purpose: the record is expected to hold 10053 before 18080,
  // which shows that the ports were sorted.
  static std::vector<openapi::ServiceDeploymentReplicaPort> Ports() {
    openapi::ServiceDeploymentReplicaPort a, b;
    a.ServicePort = 8080;
    a.ServiceMeshPort = 18080;
    a.Protocol = "tcp";
    b.ServicePort = 53;
    b.ServiceMeshPort = 10053;
    b.Protocol = "udp";
    return {a, b};
  }

  Result<> Reload(const openapi::ListServicesResponseService& s, bool freshStart = false) {
    return ReloadEnvoyProxy(engine_, s, kReplica, Ports(), freshStart, true, "");
  }

  // Built from the replica's name, not the sidecar's, so finding files here also proves that the
  // main container was derived correctly from the sidecar name.
  std::string Dir() { return root_ + "/volumes/" + kReplica + "/envoy"; }

  FakeProxyEngine engine_;
  test_support::TempDir temp_{"envoy-proxy-test"};
  // Initialised from `temp_`, so it has to be declared after it; members are initialised in
  // declaration order.
  const std::string root_ = temp_.path().string();
  std::string logs_;
};

TEST_F(EnvoyProxyTest, FirstReloadStartsTheSidecarWithItsRecord) {
  engine_.needsRestart = true;
  ASSERT_TRUE(Reload(Service(), true).has_value());
  // ElementsAre fixes both the order and the number of calls. GetPlatformImage is used as well,
  // but the fake does not record it in `calls`.
  EXPECT_THAT(engine_.calls, ElementsAre(std::string("NeedsContainerRestart ") + kSidecar +
                                             " fresh=true outdated=false",
                                         std::string("RunContainer ") + kSidecar));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/envoy.yaml"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/cds.yaml"));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/lds.yaml"));

  const FakeProxyEngine::Run& run = engine_.runs.at(0);
  EXPECT_TRUE(run.managed);
  EXPECT_FALSE(run.aggregateLogs);
  ASSERT_TRUE(run.restartPolicy.has_value());
  EXPECT_EQ(run.restartPolicy->Name, "unless-stopped");
  EXPECT_EQ(run.restartPolicy->MaximumRetryCount, 0);

  const openapi::ListServicesResponseService& r = run.service;
  EXPECT_EQ(r.ServiceId, kSidecar);
  EXPECT_EQ(r.ServiceUuid, "svc-uuid");
  EXPECT_EQ(r.EnvironmentUuid, "env-uuid");
  EXPECT_EQ(r.ServiceName, "app");
  EXPECT_EQ(r.ServiceConfiguration.Docker.Image, "registry.test/envoy");
  EXPECT_EQ(r.ServiceConfiguration.Docker.ImageVersion, "1.35");
  EXPECT_EQ(r.ServiceConfiguration.Docker.Hostname, "kestovan-service-mesh");
  ASSERT_EQ(r.EnvironmentVariables.size(), 1u);
  EXPECT_EQ(r.EnvironmentVariables[0].Key, "ENVOY_LOG_LEVEL");
  EXPECT_EQ(r.EnvironmentVariables[0].Value, "info");
  // The mesh ports, in service-port order, never public.
  ASSERT_EQ(r.Ports.size(), 2u);
  EXPECT_EQ(r.Ports[0].ServicePort, 10053);
  EXPECT_EQ(r.Ports[0].Protocol, "udp");
  EXPECT_EQ(r.Ports[1].ServicePort, 18080);
  EXPECT_FALSE(r.Ports[1].IsPublic);
  ASSERT_EQ(r.Volumes.size(), 2u);
  EXPECT_EQ(r.Volumes[0].Name, "envoy");
  EXPECT_EQ(r.Volumes[0].Path, "/etc/envoy");
  EXPECT_EQ(r.Volumes[0].FullHostPath, "");
  EXPECT_EQ(r.Volumes[1].Name, "");
  // With SPIRE_AGENT_SOCKET_DIR unset, the host directory falls back to the same path as the mount
  // point. Setting the variable moves only the host side.
  EXPECT_EQ(r.Volumes[1].Path, "/tmp/spire-agent/public");
  EXPECT_EQ(r.Volumes[1].FullHostPath, "/tmp/spire-agent/public");
  EXPECT_TRUE(r.Links.empty());
  EXPECT_EQ(r.CpuLimit, 0);
  EXPECT_THAT(logs_, HasSubstr(std::string("[ENVOY] Start sidecar container ") + kSidecar));
}

// The reloads build on each other, so their order matters: new bootstrap, same input, new link,
// then a demand from the engine. The run count goes 1, 1, 1, 2.
TEST_F(EnvoyProxyTest, TheSidecarIsRecreatedOnlyForItsBootstrapOrTheEngine) {
  openapi::ListServicesResponseService s = Service();
  s.Links = {Link("db", 5432, 7432)};
  ASSERT_TRUE(Reload(s).has_value());  // envoy.yaml is new: started even without a restart
  ASSERT_EQ(engine_.runs.size(), 1u);

  // Same input, engine content: nothing to do.
  logs_.clear();
  ASSERT_TRUE(Reload(s).has_value());
  EXPECT_EQ(engine_.runs.size(), 1u);
  EXPECT_THAT(logs_, HasSubstr(std::string("[ENVOY] Sidecar container ") + kSidecar +
                               " already running: no need to start it again."));

  // A new link reaches the running proxy through its dynamic files only.
  s.Links.push_back(Link("cache", 6379, 7379));
  // Cleared so that the CDS and LDS messages below can only come from this reload, not from the
  // first one, which also wrote those files.
  logs_.clear();
  ASSERT_TRUE(Reload(s).has_value());
  EXPECT_EQ(engine_.runs.size(), 1u);
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] CDS config file changed"));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] LDS config file changed"));

  // The engine asks for a new container (stopped on a fresh start, changed record).
  engine_.needsRestart = true;
  // The links are the same as in the previous reload, so no file changes and the second run can
  // only come from the engine's answer.
  ASSERT_TRUE(Reload(s, true).has_value());
  EXPECT_EQ(engine_.runs.size(), 2u);
}

// Goes through three failures: the engine's check, the launch and the configuration itself. Logs
// are not cleared in between, so each expectation looks for a text of its own.
TEST_F(EnvoyProxyTest, FailuresAreLoggedAndReturned) {
  engine_.needsRestart = Failf("hash: broken");
  auto checked = Reload(Service());
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(logs_, HasSubstr(std::string("[ENVOY] Failed to check if container ") + kSidecar +
                               " is running: hash: broken"));
  EXPECT_TRUE(engine_.runs.empty());

  // The first reload wrote the files before its check failed, so the bootstrap is now unchanged
  // and only this answer leads on to RunContainer.
  engine_.needsRestart = true;
  engine_.runResult = Failf("pull failed");
  ASSERT_FALSE(Reload(Service()).has_value());
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Failed to start container: pull failed"));

  openapi::ListServicesResponseService bad = Service();
  // A line break in the id makes envoySidecar refuse the service before the engine is asked. The
  // launch is still set to fail, so the log text is what tells this refusal from that error.
  bad.ServiceId = "app\nx";
  ASSERT_FALSE(Reload(bad).has_value());
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Refusing sidecar configuration: invalid service id"));
}

TEST_F(EnvoyProxyTest, ImageAndSocketDirectoryFromTheEnvironment) {
  // Set after metadata::Init has run, so the test also shows that these values are read at reload
  // time. The registry is still put in front: "mesh/envoy-custom" becomes
  // "registry.test/mesh/envoy-custom".
  setenv("KESTOVAN_DOCKER_ENVOY_IMAGE", "mesh/envoy-custom", 1);
  setenv("KESTOVAN_DOCKER_ENVOY_IMAGE_VERSION", "", 1);
  setenv("SPIRE_AGENT_SOCKET_DIR", "/run/spire", 1);
  engine_.needsRestart = true;
  ASSERT_TRUE(Reload(Service()).has_value());
  const openapi::ListServicesResponseService& r = engine_.runs.at(0).service;
  EXPECT_EQ(r.ServiceConfiguration.Docker.Image, "registry.test/mesh/envoy-custom");
  EXPECT_EQ(r.ServiceConfiguration.Docker.ImageVersion, "");
  EXPECT_EQ(r.Volumes[1].FullHostPath, "/run/spire");
  // A failed ASSERT above would return before this cleanup; SetUp then clears the same variables
  // for the next test of this fixture.
  unsetenv("KESTOVAN_DOCKER_ENVOY_IMAGE");
  unsetenv("KESTOVAN_DOCKER_ENVOY_IMAGE_VERSION");
  unsetenv("SPIRE_AGENT_SOCKET_DIR");
}

TEST_F(EnvoyProxyTest, AddressAndStopGoToTheSidecar) {
  // The operations take the replica's name, yet the recorded call must carry the sidecar's.
  // value_or turns a failure into a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(GetEnvoyIpAddress(engine_, kReplica).value_or(""), "172.18.0.9");
  EXPECT_THAT(engine_.calls, ElementsAre(std::string("GetContainerIpAddress ") + kSidecar));
  engine_.ipAddress = Failf("No IP Address found for container x in network y");
  EXPECT_FALSE(GetEnvoyIpAddress(engine_, kReplica).has_value());
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Failed to get container IP Address: No IP Address found"));

  // Drops the two recorded address lookups, so that the exact match below sees only the calls made
  // by the stop.
  engine_.calls.clear();
  StopEnvoyProxy(engine_, kReplica);
  // The hash goes first, then the container; the two flags are automaticRestart and ignoreError.
  EXPECT_THAT(engine_.calls,
              ElementsAre(std::string("deleteContainerHash ") + kSidecar,
                          std::string("StopContainer ") + kSidecar + " false false"));
}

}  // namespace
}  // namespace kestovan::docker
