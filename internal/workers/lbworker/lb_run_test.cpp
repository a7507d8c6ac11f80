// The load-balancer replica run with a recording engine and orchestrator; the public
// addresses come from the fake orchestrator's API route through the real lookup. The run on
// the real engine and proxies is covered by tests/e2e/lb_role.
#include "internal/workers/lbworker/lb_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::lbworker {
namespace {

using ::testing::ElementsAre;

struct Report {
  bool success;
  std::string message;
  orchestrator::Headers headers;
};

class RecordingDocker final : public DockerClient {
 public:
  std::pair<bool, bool> GetLocalContainerStatus(const std::string&) override {
    calls.push_back("status");
    return {true, true};
  }
  Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>&, bool,
                            bool managed, const std::string&) override {
    calls.push_back("envoy " + containerId + (managed ? " managed" : ""));
    sidecarService = service;
    if (sidecarFails) return Failf("sidecar could not start");
    return {};
  }
  Result<> ReloadHaproxy(const Service& service, const Replica&, bool) override {
    calls.push_back("haproxy");
    proxyService = service;
    return {};
  }
  Result<> ReloadNginx(const Service& service, const Replica&, bool) override {
    calls.push_back("nginx");
    proxyService = service;
    if (nginxFails) return Failf("nginx failed");
    return {};
  }
  bool sidecarFails = false;
  bool nginxFails = false;
  std::vector<std::string> calls;
  Service sidecarService, proxyService;
};

class RecordingOrchestrator final : public OrchestratorClient {
 public:
  void UpdateOrchestratorStatusIfNeeded(const std::string&, const std::string&, bool success,
                                        const std::string&, const std::string& message,
                                        const orchestrator::Headers& headers) override {
    reports.push_back({success, message, headers});
  }
  Result<> CloseSsh(const std::string&, const std::string&, const std::string&,
                    const std::string&) override {
    return {};
  }
  Result<> OpenSsh(const std::string&, const std::string&, const std::string&,
                   const std::string&) override {
    return {};
  }
  Result<> UpdateLoadBalancerInstanceInitStatus(
      const Context&, const openapi::UpdateInstanceStatusRequest&) override {
    return {};
  }
  std::vector<Report> reports;
};

class LbRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KESTOVAN_PUBLIC_IPS");
    unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    api_ = std::move(*started);
    addresses_ = std::make_shared<PublicAddresses>(ApiServerLookup(api_->Url()));
    replica_.ContainerId = "0a1b2c3d-lb-4e5f6a7b";
    replica_.InstanceUuid = "lb-host";
    replica_.Status = "IN_PROGRESS";
  }

  Service LoadBalancer(const std::string& id = kPlatformLoadBalancer) const {
    Service s;
    s.ServiceId = id;
    s.JobId = "job-lb";
    s.DesiredState = "DEPLOYED";
    s.LoggerDomain = "logs.g1.example.com";
    s.PrometheusDomain = "prometheus.g1.prometheus.example.com";
    openapi::ListServicesResponseServiceLink own;
    own.ToServiceId = "web";
    s.Links = {own};
    s.Replicas = {replica_};
    return s;
  }

  void Run(const Service& service) {
    LbRunner(docker_, orchestrator_, addresses_).handleLbRun(service, replica_, true);
  }

  void AnswerAddresses(std::vector<fake::Reply> script) {
    api_->Route("GET", "/v1/config/publicIps", std::move(script));
  }

  static std::vector<std::string> LinkIds(const Service& s) {
    std::vector<std::string> ids;
    for (const auto& link : s.Links) ids.push_back(link.ToServiceId);
    return ids;
  }

  std::unique_ptr<fake::FakeOrchestrator> api_;
  std::shared_ptr<PublicAddresses> addresses_;
  std::shared_ptr<RecordingDocker> docker_ = std::make_shared<RecordingDocker>();
  std::shared_ptr<RecordingOrchestrator> orchestrator_ = std::make_shared<RecordingOrchestrator>();
  Replica replica_;
};

TEST_F(LbRunTest, ThePlatformLoadBalancerPublishesTheMonitoringServicesToThePublicAddresses) {
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "10.0.0.5", 1);
  AnswerAddresses({fake::Reply::Json(R"({"ips": ["192.0.2.1", "198.51.100.7"]})")});
  Run(LoadBalancer());
  unsetenv("FORCE_INSTANCE_PRIVATE_HOST");

  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "haproxy", "status"));
  const Service& s = docker_->proxyService;
  EXPECT_THAT(LinkIds(s), ElementsAre("web", "monitoring-victorialogs", "monitoring-mimir",
                                      "monitoring-prometheus"));
  EXPECT_EQ(LinkIds(docker_->sidecarService), LinkIds(s));
  struct Expected {
    int32_t port, local;
    const char *variable, *uuid, *domain;
  };
  const Expected expected[] = {
      {9428, 7428, "MONITORING_VL", "ec2094ee-6866-42bc-9d14-37fc142f44b7", "logs.g1.example.com"},
      {9009, 7090, "MONITORING_MIMIR", "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
       "mimir.g1.prometheus.example.com"},
      {9090, 9091, "MONITORING_PROMETHEUS", "412ea221-903d-4476-8199-72120f6ba666",
       "prometheus.g1.prometheus.example.com"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& link = s.Links[i + 1];
    const Expected& e = expected[i];
    EXPECT_EQ(link.ToServicePort, e.port);
    EXPECT_EQ(link.LocalExposedPort, e.local);
    EXPECT_EQ(link.ToServiceProtocol, "tcp");
    EXPECT_EQ(link.VariableHost, std::string(e.variable) + "_HOST");
    EXPECT_EQ(link.VariablePort, std::string(e.variable) + "_PORT");
    EXPECT_EQ(link.VariableAddress, std::string(e.variable) + "_ADDR");
    EXPECT_EQ(link.EnvironmentUuid, "");
    ASSERT_EQ(link.Replicas.size(), 1u);
    const Replica& server = link.Replicas[0];
    EXPECT_EQ(server.PrivateIp, "10.0.0.5");
    EXPECT_EQ(server.DesiredState, "DEPLOYED");
    EXPECT_TRUE(server.Success);
    EXPECT_TRUE(server.CanReceiveTraffic);
    ASSERT_EQ(server.Ports.size(), 1u);
    EXPECT_EQ(server.Ports[0].ServicePort, e.port);
    EXPECT_EQ(server.Ports[0].ServiceMeshPort, e.local);
    EXPECT_EQ(server.Ports[0].Protocol, "tcp");
    EXPECT_TRUE(server.Ports[0].IsPublic);
    ASSERT_EQ(link.LoadBalancerRules.size(), 1u);
    const auto& rule = link.LoadBalancerRules[0];
    EXPECT_EQ(rule.PublicPort, 443);
    EXPECT_EQ(rule.ServicePort, 0);
    EXPECT_EQ(rule.ServiceId, link.ToServiceId);
    EXPECT_EQ(rule.LoadBalancerRuleUuid, e.uuid);
    EXPECT_EQ(rule.Domain, e.domain);
    EXPECT_EQ(rule.AllowedIpRanges, "192.0.2.1,198.51.100.7");
    EXPECT_EQ(rule.UrlPrefix, "");
    EXPECT_EQ(rule.Protocol, "");
    EXPECT_FALSE(rule.SslEnabled);
  }
  ASSERT_EQ(orchestrator_->reports.size(), 1u);
  EXPECT_TRUE(orchestrator_->reports[0].success);
  EXPECT_EQ(orchestrator_->reports[0].headers.at("x-job-name"), "load_balancer_service_deployment");
  EXPECT_EQ(orchestrator_->reports[0].headers.at("x-job-id"), "job-lb");
}

TEST_F(LbRunTest, MonitoringLinksAppearOnlyWithARealAddressList) {
  test_support::LogCapture logs;
  AnswerAddresses({fake::Reply::Status("503 Service Unavailable"),
                   fake::Reply::Json(R"({"ips": []})"),
                   fake::Reply::Json(R"({"ips": ["192.0.2.1"]})"),
                   fake::Reply::Status("500 Internal Server Error")});
  Run(LoadBalancer());  // 503, no list yet
  EXPECT_THAT(LinkIds(docker_->proxyService), ElementsAre("web"));
  EXPECT_TRUE(
      logs.Contains("[SERVICE] Public addresses unavailable (failed to get kestovan "
                    "public ips: 503) and KESTOVAN_PUBLIC_IPS unset: no monitoring link "
                    "is published"));
  Run(LoadBalancer());  // an empty list would allow every source
  EXPECT_THAT(LinkIds(docker_->proxyService), ElementsAre("web"));

  Run(LoadBalancer());  // a real list
  ASSERT_EQ(docker_->proxyService.Links.size(), 4u);
  EXPECT_EQ(docker_->proxyService.Links[3].LoadBalancerRules[0].AllowedIpRanges, "192.0.2.1");

  Run(LoadBalancer());  // a failure after it keeps it
  ASSERT_EQ(docker_->proxyService.Links.size(), 4u);
  EXPECT_EQ(docker_->proxyService.Links[3].LoadBalancerRules[0].AllowedIpRanges, "192.0.2.1");
  EXPECT_TRUE(
      logs.Contains("[SERVICE] Public addresses unavailable (failed to get kestovan "
                    "public ips: 500): keeping the last list"));

  setenv("KESTOVAN_PUBLIC_IPS", "203.0.113.0/24", 1);
  Run(LoadBalancer());
  unsetenv("KESTOVAN_PUBLIC_IPS");
  EXPECT_EQ(docker_->proxyService.Links[3].LoadBalancerRules[0].AllowedIpRanges, "203.0.113.0/24");
}

TEST_F(LbRunTest, WithoutAnApiUrlTheFixedAddressesServe) {
  addresses_ = std::make_shared<PublicAddresses>(ApiServerLookup(""));
  setenv("KESTOVAN_PUBLIC_IPS", "198.51.100.7", 1);
  Run(LoadBalancer());
  unsetenv("KESTOVAN_PUBLIC_IPS");
  ASSERT_EQ(docker_->proxyService.Links.size(), 4u);
  EXPECT_EQ(docker_->proxyService.Links[1].LoadBalancerRules[0].AllowedIpRanges, "198.51.100.7");
  EXPECT_EQ(api_->RequestCount(), 0u);
}

TEST_F(LbRunTest, OtherServicesGetNoMonitoringLinksAndFailuresAreReported) {
  AnswerAddresses({fake::Reply::Json(R"({"ips": ["192.0.2.1"]})")});
  Run(LoadBalancer(kCustomLoadBalancer));
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "nginx", "status"));
  EXPECT_THAT(LinkIds(docker_->proxyService), ElementsAre("web"));

  docker_->calls.clear();
  Run(LoadBalancer("something-else"));
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "status"));
  EXPECT_THAT(LinkIds(docker_->sidecarService), ElementsAre("web"));
  ASSERT_EQ(orchestrator_->reports.size(), 2u);

  docker_->calls.clear();
  docker_->nginxFails = true;
  Run(LoadBalancer(kCustomLoadBalancer));
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "nginx"));
  ASSERT_EQ(orchestrator_->reports.size(), 3u);
  EXPECT_FALSE(orchestrator_->reports[2].success);
  EXPECT_EQ(orchestrator_->reports[2].message, "nginx failed");

  docker_->calls.clear();
  docker_->sidecarFails = true;
  Run(LoadBalancer());
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b"));
  ASSERT_EQ(orchestrator_->reports.size(), 4u);
  EXPECT_FALSE(orchestrator_->reports[3].success);
  EXPECT_EQ(orchestrator_->reports[3].message, "sidecar could not start");
  EXPECT_EQ(orchestrator_->reports[3].headers.at("x-job-name"), "load_balancer_service_deployment");
}

}  // namespace
}  // namespace kestovan::lbworker
