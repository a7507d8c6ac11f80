#include "internal/docker/proxy/lb_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/log.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/docker/proxy/envoy_proxy_test_fake.hpp"
#include "tests/support/docker/proxy/proxy_checks.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kProxy[] = "0a1b2c3d-lb-4e5f6a7b";

class LbProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", root_.c_str(), 1);
    metadata::Init();
    replica_.ContainerId = kProxy;
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
    log::SetSinkForTesting([this](std::string_view line) { logs_ += std::string(line) + "\n"; });
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  openapi::X509Certificate Certificate(const std::string& domain) {
    return test_support::SelfSignedCertificate(domain, root_);
  }

  openapi::ListServicesResponseService Haproxy() {
    openapi::ListServicesResponseService s;
    s.ServiceId = "load-balancer";
    s.ServiceUuid = "lb-uuid";
    s.EnvironmentUuid = "env-uuid";
    s.ServiceName = "lb";
    openapi::ServicePortSchema p80, p443;
    p80.ServicePort = 80;
    p80.Protocol = "tcp";
    p443.ServicePort = 443;
    p443.Protocol = "tcp";
    s.Ports = {p80, p443};
    s.Certificates = {Certificate("www.example.com")};
    return s;
  }

  std::vector<std::string> Signals() {
    std::vector<std::string> out;
    for (const std::string& call : engine_.calls) {
      if (call.starts_with("SendSignalToContainer")) out.push_back(call);
    }
    return out;
  }

  FakeProxyEngine engine_;
  openapi::ListServiceResponseReplica replica_;
  test_support::TempDir temp_{"lb-proxy-test"};
  const std::string root_ = temp_.path().string();
  std::string logs_;
};

TEST_F(LbProxyTest, HaproxyFirstCallCreatesTheContainer) {
  engine_.needsRestart = true;
  ASSERT_TRUE(ReloadHaproxy(engine_, Haproxy(), replica_, false).has_value());
  EXPECT_THAT(engine_.calls, ElementsAre(std::string("NeedsContainerRestart ") + kProxy +
                                             " fresh=true outdated=false",
                                         std::string("RunContainer ") + kProxy));
  const FakeProxyEngine::Run& run = engine_.runs.at(0);
  EXPECT_TRUE(run.managed);
  EXPECT_TRUE(run.aggregateLogs);
  EXPECT_EQ(run.restartPolicy->Name, "unless-stopped");
  const openapi::ListServicesResponseService& r = run.service;
  EXPECT_EQ(r.ServiceId, "load-balancer");
  EXPECT_EQ(r.ServiceConfiguration.Docker.Image, "registry.test/haproxy");
  EXPECT_EQ(r.ServiceConfiguration.Docker.ImageVersion, "3.2");
  EXPECT_EQ(r.ServiceConfiguration.Docker.Hostname, kProxy);
  ASSERT_EQ(r.Ports.size(), 2u);
  EXPECT_EQ(r.Ports[1].ServicePort, 443);
  ASSERT_EQ(r.Volumes.size(), 1u);
  EXPECT_EQ(r.Volumes[0].Name, "haproxy");
  EXPECT_EQ(r.Volumes[0].Path, "/usr/local/etc/haproxy");
  ASSERT_EQ(r.EnvironmentVariables.size(), 2u);
  EXPECT_EQ(r.EnvironmentVariables[0].Key, "HAPROXY_CUSTOM_UID");
  EXPECT_EQ(r.EnvironmentVariables[0].Value, std::to_string(getuid()));
  EXPECT_EQ(r.EnvironmentVariables[1].Key, "HAPROXY_CUSTOM_GID");
  EXPECT_EQ(r.EnvironmentVariables[1].Value, std::to_string(getgid()));
  EXPECT_TRUE(r.Certificates.empty());
  const std::string dir = root_ + "/volumes/" + kProxy + "/haproxy";
  for (const char* file :
       {"/haproxy.cfg", "/crt-list.txt", "/503.http", "/tls/www.example.com.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + file)) << file;
  }
  EXPECT_TRUE(Signals().empty());
}

TEST_F(LbProxyTest, HaproxySignalsOnlyAfterAChange) {
  openapi::ListServicesResponseService s = Haproxy();
  engine_.needsRestart = true;
  ASSERT_TRUE(ReloadHaproxy(engine_, s, replica_, false).has_value());
  engine_.needsRestart = false;
  engine_.calls.clear();

  // Unchanged: neither signal nor new container.
  ASSERT_TRUE(ReloadHaproxy(engine_, s, replica_, false).has_value());
  EXPECT_TRUE(Signals().empty());
  EXPECT_EQ(engine_.runs.size(), 1u);
  EXPECT_THAT(logs_, HasSubstr(std::string("[HAPROXY] Haproxy container ") + kProxy +
                               " already running: no need to start it again."));

  // Only a certificate changed: SIGHUP.
  s.Certificates[0] = Certificate("www.example.com");
  ASSERT_TRUE(ReloadHaproxy(engine_, s, replica_, false).has_value());
  EXPECT_THAT(Signals(), ElementsAre(std::string("SendSignalToContainer ") + kProxy + " SIGHUP"));
  EXPECT_EQ(engine_.runs.size(), 1u);
  EXPECT_THAT(logs_, HasSubstr(std::string("[HAPROXY] Send Sighup signal to Haproxy container ") +
                               kProxy + "."));

  // A change whose signal fails re-creates the container.
  s.Links.resize(1);
  s.Links[0].ToServiceId = "web";
  s.Links[0].ToServicePort = 80;
  s.Links[0].LocalExposedPort = 7001;
  engine_.signalResult = Failf("container is not running");
  ASSERT_TRUE(ReloadHaproxy(engine_, s, replica_, false).has_value());
  EXPECT_EQ(engine_.runs.size(), 2u);
  EXPECT_THAT(logs_, HasSubstr(std::string("[HAPROXY] Failed to send signal SIGHUP to container ") +
                               kProxy + ": container is not running\n"));
  EXPECT_THAT(logs_, HasSubstr("[HAPROXY] => force restart"));

  // A stopped container is re-created without any change, and gets no signal.
  engine_.calls.clear();
  engine_.needsRestart = true;
  ASSERT_TRUE(ReloadHaproxy(engine_, s, replica_, false).has_value());
  EXPECT_TRUE(Signals().empty());
  EXPECT_EQ(engine_.runs.size(), 3u);
}

TEST_F(LbProxyTest, HaproxyFailures) {
  engine_.needsRestart = Failf("hash: broken");
  ASSERT_FALSE(ReloadHaproxy(engine_, Haproxy(), replica_, false).has_value());
  EXPECT_THAT(logs_, HasSubstr(std::string("[HAPROXY] Failed to check if container ") + kProxy +
                               " is running: hash: broken"));
  engine_.needsRestart = true;
  engine_.runResult = Failf("no such image");
  ASSERT_FALSE(ReloadHaproxy(engine_, Haproxy(), replica_, false).has_value());
  EXPECT_THAT(logs_, HasSubstr(std::string("[HAPROXY] Failed to start container ") + kProxy +
                               ": no such image"));
  replica_.ContainerId = "../../etc";
  ASSERT_FALSE(ReloadHaproxy(engine_, Haproxy(), replica_, false).has_value());
  EXPECT_THAT(logs_,
              HasSubstr("[HAPROXY] Failed to create config directory: invalid container name"));
}

TEST_F(LbProxyTest, NginxProxiesToTheSidecarAddress) {
  openapi::ListServicesResponseService s;
  s.ServiceId = "custom-load-balancer";
  s.ServiceUuid = "clb-uuid";
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceId = "game";
  link.ToServicePort = 7777;
  link.ToServiceProtocol = "udp";
  link.LocalExposedPort = 7101;
  openapi::ServiceRunLoadBalancerRule rule;
  rule.PublicPort = 7777;
  rule.Protocol = "udp";
  link.LoadBalancerRules = {rule};
  s.Links = {link};
  openapi::ServicePortSchema port;
  port.ServicePort = 7777;
  s.Ports = {port};

  engine_.needsRestart = true;
  ASSERT_TRUE(ReloadNginx(engine_, s, replica_, false).has_value());
  EXPECT_THAT(
      engine_.calls,
      ElementsAre(std::string("GetContainerIpAddress ") + kProxy + "-side-task-envoy-proxy",
                  std::string("NeedsContainerRestart ") + kProxy + " fresh=true outdated=false",
                  std::string("RunContainer ") + kProxy));
  std::ifstream conf(root_ + "/volumes/" + kProxy + "/nginx/nginx.conf");
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("listen 7777 udp;"));
  EXPECT_THAT(text, HasSubstr("proxy_pass 172.18.0.9:7101;"));
  const openapi::ListServicesResponseService& r = engine_.runs.at(0).service;
  EXPECT_EQ(r.ServiceConfiguration.Docker.Image, "registry.test/nginx");
  EXPECT_EQ(r.ServiceConfiguration.Docker.ImageVersion, "1.29");
  EXPECT_TRUE(r.Ports.empty());
  EXPECT_TRUE(r.EnvironmentVariables.empty());
  ASSERT_EQ(r.Volumes.size(), 1u);
  EXPECT_EQ(r.Volumes[0].Name, "nginx");
  EXPECT_EQ(r.Volumes[0].Path, "/etc/nginx");

  // A changed sidecar address rewrites the file and reloads nginx without a log line of its own.
  engine_.needsRestart = false;
  engine_.ipAddress = std::string("172.18.0.10");
  logs_.clear();
  ASSERT_TRUE(ReloadNginx(engine_, s, replica_, false).has_value());
  EXPECT_THAT(Signals(), ElementsAre(std::string("SendSignalToContainer ") + kProxy + " SIGHUP"));
  EXPECT_THAT(logs_, Not(HasSubstr("Send Sighup")));

  ASSERT_TRUE(ReloadNginx(engine_, s, replica_, false).has_value());
  EXPECT_THAT(logs_, HasSubstr(std::string("[NGINX] Nginx container ") + kProxy +
                               " already running: no need to start it again."));

  engine_.ipAddress = Failf("No IP Address found");
  ASSERT_FALSE(ReloadNginx(engine_, s, replica_, false).has_value());
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Failed to get envoy container's IP: No IP Address found"));
}

}  // namespace
}  // namespace kestovan::docker
