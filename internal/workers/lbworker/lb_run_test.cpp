// The load-balancer replica run with a recording engine and orchestrator; the public
// addresses come from the fake orchestrator's API route through the real lookup. The links the
// run hands to the proxy and the sidecar are rendered by the real file writers, and haproxy.cfg
// checked by haproxy -c. The run on the real engine and proxies is covered by tests/e2e/lb_role.
#include "internal/workers/lbworker/lb_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/docker/proxy/envoy_config.hpp"
#include "internal/docker/proxy/lb_proxy_config.hpp"
#include "tests/support/docker/proxy/proxy_checks.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::lbworker {
namespace {

using test_support::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What a test can check of one status report. The job id, container id and desired state arguments
// are not kept; the job id is still readable from the headers.
struct Report {
  bool success;
  std::string message;
  orchestrator::Headers headers;
};

// Engine that does no work but notes each call by name in the order made, and keeps a copy of the
// service last given to the sidecar and to a proxy. A run that stops before a step leaves the copy
// of an earlier run in place, so tests look at the calls before trusting a copy to be from the
// latest run.
class RecordingDocker final : public DockerClient {
 public:
  std::pair<bool, bool> GetLocalContainerStatus(const std::string&) override {
    calls.push_back("status");
    // A run that gets as far as asking for the status therefore reports success; in these tests a
    // failure report can come only from the sidecar or the proxy step.
    return {true, true};
  }
  Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>&, bool,
                            bool managed, const std::string&) override {
    // The managed flag becomes part of the text, so an expected "envoy <container id>" also checks
    // that the run passes managed as false.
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
    // Shared with ReloadHaproxy: the copy alone does not tell which proxy received it, only the
    // entry in calls does.
    proxyService = service;
    if (nginxFails) return Failf("nginx failed");
    return {};
  }
  bool sidecarFails = false;
  bool nginxFails = false;
  std::vector<std::string> calls;
  Service sidecarService, proxyService;
};

// Orchestrator that keeps the status reports, in order, across all runs of a test. The
// load-balancer run uses no other method of this interface, so the remaining ones simply answer
// success.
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

// Fixture that runs the real LbRunner between a recording engine and orchestrator, with the
// address lookup going to the fake API server. The recorders and the address object outlive a
// single run, so one test can make several runs and see what carries over from one to the next.
class LbRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables change what a run produces, the first the allowed sources and the second the
    // server's address in the links, so values from the surrounding shell must not reach the
    // tests.
    unsetenv("KESTOVAN_PUBLIC_IPS");
    unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    api_ = std::move(*started);
    // This object remembers the last good list. Runs within a test share it, and a test that needs
    // to start without a list has to make another one.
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
    // The word "prometheus" appears twice on purpose of the check: the metrics store's domain must
    // change the first and keep the second, which a replacement of both would not survive.
    s.PrometheusDomain = "prometheus.g1.prometheus.example.com";
    // The service's one own link has no ports and no rules. It is enough to show that own links
    // are kept and stand in front of the monitoring links.
    openapi::ListServicesResponseServiceLink own;
    own.ToServiceId = "web";
    s.Links = {own};
    s.Replicas = {replica_};
    return s;
  }

  // A link to `to` whose one replica serves `port`, with `rules`.
  static openapi::ListServicesResponseServiceLink MeshLink(
      const char* to, int port, const char* protocol, int local, const char* environment,
      std::vector<openapi::ServiceRunLoadBalancerRule> rules) {
    openapi::ListServicesResponseServiceLink l;
    l.ToServiceId = to;
    l.ToServicePort = port;
    l.ToServiceProtocol = protocol;
    l.LocalExposedPort = local;
    l.EnvironmentUuid = environment;
    Replica target;
    target.ContainerId = std::string(to) + "-1";
    target.PrivateIp = "10.0.0.1";
    target.CanReceiveTraffic = true;
    openapi::ServiceDeploymentReplicaPort mesh;
    mesh.ServicePort = port;
    // Gives a mesh port that differs from the service port: 8080 becomes 18080, 9090 becomes 18090
    // and 53 becomes 18053.
    mesh.ServiceMeshPort = 18000 + port % 1000;
    mesh.Protocol = "tcp";
    target.Ports = {mesh};
    l.Replicas = {target};
    // Each rule is pointed at the link's own target here, so Rule() need not be told the service.
    // It has to happen before the rules are moved into the link.
    for (auto& rule : rules) rule.ServiceId = to;
    l.LoadBalancerRules = std::move(rules);
    return l;
  }

  // An empty `ranges` means a rule without a source restriction, and an empty `urlPrefix` one
  // without a path condition; the tests on condition names depend on that difference.
  static openapi::ServiceRunLoadBalancerRule Rule(const char* uuid, int publicPort,
                                                  const char* domain, const char* ranges = "",
                                                  const char* urlPrefix = "") {
    openapi::ServiceRunLoadBalancerRule r;
    r.PublicPort = publicPort;
    r.LoadBalancerRuleUuid = uuid;
    r.Domain = domain;
    r.AllowedIpRanges = ranges;
    r.UrlPrefix = urlPrefix;
    return r;
  }

  // "<ToServiceId>/<protocol>@<local port>" and the uuids of its rules, per link.
  static std::vector<std::string> Routes(const Service& s) {
    // Two links with one rule each read "web/tcp@7001 first" and "web/udp@7003 udp". A link that
    // lost all its rules still shows, as "api/tcp@7001", which tells a dropped rule from a dropped
    // link. The service port is not part of the text.
    std::vector<std::string> routes;
    for (const auto& l : s.Links) {
      std::string route =
          l.ToServiceId + "/" + l.ToServiceProtocol + "@" + std::to_string(l.LocalExposedPort);
      for (const auto& r : l.LoadBalancerRules) route += " " + r.LoadBalancerRuleUuid;
      routes.push_back(route);
    }
    return routes;
  }

  void Run(const Service& service) {
    // A new runner for each run shows that nothing a later run depends on lives in the runner;
    // what carries over is in addresses_. The recorders are shared, so they can be read after the
    // runner is gone.
    LbRunner(docker_, orchestrator_, addresses_).handleLbRun(service, replica_, true);
  }

  void AnswerAddresses(std::vector<fake::Reply> script) {
    // Tests that make several runs give one reply per run, and the runs take them in that order.
    api_->Route("GET", "/v1/config/publicIps", std::move(script));
  }

  // Runs the platform load balancer with `links` as its own, published to `addresses`; returns
  // the service as given.
  Service RunWithLinks(std::vector<openapi::ListServicesResponseServiceLink> links,
                       const char* addresses = R"({"ips": ["192.0.2.1"]})") {
    AnswerAddresses({fake::Reply::Json(addresses)});
    Service lb = LoadBalancer();
    lb.Links = std::move(links);
    // The run works on a copy, so `lb` still holds every link given, those the run left out
    // included. A caller can change it and run it again.
    Run(lb);
    return lb;
  }

  static void ExpectLogged(const test_support::LogCapture& logs,
                           const std::vector<std::string>& lines) {
    for (const std::string& line : lines) EXPECT_TRUE(logs.Contains(line)) << line;
  }

  static std::vector<std::string> LinkIds(const Service& s) {
    std::vector<std::string> ids;
    for (const auto& link : s.Links) ids.push_back(link.ToServiceId);
    return ids;
  }

  // What the proxy and the sidecar would be given for the links of the last run, through the
  // real writers: haproxy -c on haproxy.cfg, and the names in the sidecar's cds.yaml and
  // lds.yaml.
  struct Rendered {
    harness::ProgramResult haproxy;
    std::string cfg;
    std::vector<std::string> clusters, listeners;
    std::vector<std::string> listenerPorts;  // "<port>/<protocol>"
  };
  // Checks the recorded services with the same writers the real proxies depend on, so that a link
  // list which looks right but makes an unusable file is noticed. Another call in the same test
  // writes to the same directories again. It reads the copies of the last run that reached each
  // step, so it needs a run that got as far as haproxy.
  Rendered RenderLastRun() {
    const std::string root = temp_.path().string();
    Service proxy = docker_->proxyService;
    // Set on a local copy, so the recorded service stays exactly as the run handed it over.
    proxy.Certificates = {test_support::SelfSignedCertificate("*.example.com", root)};
    Rendered out;
    EXPECT_TRUE(docker::writeHaproxyConfigFiles(proxy, replica_.ContainerId, root + "/haproxy"));
    out.haproxy = test_support::CheckHaproxyConfig(root + "/haproxy", root + "/checked");
    out.cfg = ReadFile(root + "/haproxy/haproxy.cfg");
    auto sidecar = docker::envoySidecar(docker_->sidecarService, replica_.ContainerId,
                                        replica_.ContainerId, replica_.Ports, "");
    EXPECT_TRUE(sidecar.has_value());
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // This return keeps the missing sidecar from being dereferenced below, and the failed
    // expectation above still fails the test.
    if (!sidecar) return out;
    EXPECT_TRUE(docker::writeEnvoyConfigFiles(*sidecar, root + "/envoy"));
    for (const auto& r : YAML::LoadFile(root + "/envoy/cds.yaml")["resources"]) {
      out.clusters.push_back(r["name"].as<std::string>());
    }
    for (const auto& r : YAML::LoadFile(root + "/envoy/lds.yaml")["resources"]) {
      out.listeners.push_back(r["name"].as<std::string>());
      const YAML::Node address = r["address"]["socket_address"];
      // Port and protocol together, since a tcp and a udp listener on the same number are not the
      // same listener.
      out.listenerPorts.push_back(address["port_value"].as<std::string>() + "/" +
                                  address["protocol"].as<std::string>());
    }
    return out;
  }

  // A set drops repeats, so three names with one repeated give a set of two and the sizes differ.
  // An empty list counts as unique, which is why callers also check the expected number of names.
  static bool Unique(const std::vector<std::string>& names) {
    return std::set(names.begin(), names.end()).size() == names.size();
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // The conditions haproxy.cfg defines, each "<front end> <name> <condition>", in order.
  static std::vector<std::string> AclDefinitions(const std::string& cfg) {
    std::vector<std::string> out;
    std::istringstream lines(cfg);
    std::string frontEnd;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("frontend ")) frontEnd = line.substr(9);
      if (line.starts_with("  acl acl_")) out.push_back(frontEnd + " " + line.substr(6));
    }
    return out;
  }

  test_support::TempDir temp_{"lb-run-test"};
  std::unique_ptr<fake::FakeOrchestrator> api_;
  std::shared_ptr<PublicAddresses> addresses_;
  std::shared_ptr<RecordingDocker> docker_ = std::make_shared<RecordingDocker>();
  std::shared_ptr<RecordingOrchestrator> orchestrator_ = std::make_shared<RecordingOrchestrator>();
  Replica replica_;
};

TEST_F(LbRunTest, ThePlatformLoadBalancerPublishesTheMonitoringServicesToThePublicAddresses) {
  // Fixes the server's address, which the monitoring links' replicas must then carry. The
  // environment belongs to the whole process, so it is unset right after the run.
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "10.0.0.5", 1);
  AnswerAddresses({fake::Reply::Json(R"({"ips": ["192.0.2.1", "198.51.100.7"]})")});
  Run(LoadBalancer());
  unsetenv("FORCE_INSTANCE_PRIVATE_HOST");

  // The order matters as much as the calls: the sidecar comes before the proxy, and the status is
  // asked only after both.
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "haproxy", "status"));
  const Service& s = docker_->proxyService;
  EXPECT_THAT(LinkIds(s), ElementsAre("web", "monitoring-victorialogs", "monitoring-mimir",
                                      "monitoring-prometheus"));
  // The sidecar opens the local ports through which the proxy reaches its back ends, so both must
  // be given the same links in the same order.
  EXPECT_EQ(LinkIds(docker_->sidecarService), LinkIds(s));
  struct Expected {
    int32_t port, local;
    const char *variable, *uuid, *domain;
  };
  // The rows follow the order of the links the run adds. Each has the server's port and then the
  // local port, which the link uses as its exposed port and the replica as its mesh port.
  const Expected expected[] = {
      {9428, 7428, "MONITORING_VL", "ec2094ee-6866-42bc-9d14-37fc142f44b7", "logs.g1.example.com"},
      {9009, 7090, "MONITORING_MIMIR", "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
       "mimir.g1.prometheus.example.com"},
      {9090, 9091, "MONITORING_PROMETHEUS", "412ea221-903d-4476-8199-72120f6ba666",
       "prometheus.g1.prometheus.example.com"},
  };
  for (size_t i = 0; i < 3; ++i) {
    // Index 0 is the service's own link to "web", so the monitoring links start at 1.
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
    // The two addresses of the reply, joined by a comma without a space.
    EXPECT_EQ(rule.AllowedIpRanges, "192.0.2.1,198.51.100.7");
    // The run sets nothing for the path prefix, protocol and SSL flag, so they must keep their
    // defaults even though the rule is on port 443.
    EXPECT_EQ(rule.UrlPrefix, "");
    EXPECT_EQ(rule.Protocol, "");
    EXPECT_FALSE(rule.SslEnabled);
  }
  ASSERT_EQ(orchestrator_->reports.size(), 1u);
  EXPECT_TRUE(orchestrator_->reports[0].success);
  EXPECT_EQ(orchestrator_->reports[0].headers.at("x-job-name"), "load_balancer_service_deployment");
  EXPECT_EQ(orchestrator_->reports[0].headers.at("x-job-id"), "job-lb");
}

// Five runs share one address object, so the test follows its memory: no list after a 503, none
// after an empty reply, then a real list, then the same list kept through a 500, and at last the
// fixed variable.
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
                    "public ips: 503) and KESTOVAN_PUBLIC_IPS unset or without a valid "
                    "address: no monitoring link is published"));
  Run(LoadBalancer());  // an empty list would allow every source
  EXPECT_THAT(LinkIds(docker_->proxyService), ElementsAre("web"));

  Run(LoadBalancer());  // a real list
  // Four links are the service's own and the three monitoring ones; index 3 is the last of them,
  // the Prometheus link.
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

// An entry that is not an address or a range is dropped alone; a list left without any counts
// as no list, so the fallbacks apply and no rule is ever open to every source.
TEST_F(LbRunTest, OnlyRealAddressesBecomeAllowedSources) {
  // RenderLastRun starts the real haproxy program to check the file, so the test depends on it
  // being installed.
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("haproxy", "haproxy"));
  struct Case {
    const char* name;
    std::vector<const char*> answers;  // one run per answer; the last run is looked at
    const char* fixed;                 // KESTOVAN_PUBLIC_IPS, or null
    const char* ranges;                // of the monitoring rules, or null for no such rule
  };
  const Case cases[] = {
      {"an empty entry", {R"({"ips": [""]})"}, nullptr, nullptr},
      {"a null entry", {R"({"ips": [null]})"}, nullptr, nullptr},
      {"good entries among bad ones",
       {R"({"ips": ["", "192.0.2.1", "any", "2001:db8::/32"]})"},
       nullptr,
       "192.0.2.1,2001:db8::/32"},
      {"a list within one entry",
       {R"({"ips": ["", "192.0.2.1, 10.0.0.0/8", "192.0.2.9"]})"},
       nullptr,
       "192.0.2.9"},
      {"the variable split at its commas",
       {R"({"ips": [""]})"},
       "198.51.100.7, ,203.0.113.0/24",
       "198.51.100.7,203.0.113.0/24"},
      {"a variable without a valid entry", {R"({"ips": [""]})"}, " , ", nullptr},
      {"an invalid list after a good one",
       {R"({"ips": ["192.0.2.1"]})", R"({"ips": [""]})"},
       nullptr,
       "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    // Without a new object, a list remembered from an earlier case would supply addresses to the
    // cases that expect none.
    addresses_ = std::make_shared<PublicAddresses>(ApiServerLookup(api_->Url()));
    std::vector<fake::Reply> replies;
    for (const char* answer : c.answers) replies.push_back(fake::Reply::Json(answer));
    AnswerAddresses(std::move(replies));
    if (c.fixed) setenv("KESTOVAN_PUBLIC_IPS", c.fixed, 1);
    for (size_t run = 0; run < c.answers.size(); ++run) Run(LoadBalancer());
    unsetenv("KESTOVAN_PUBLIC_IPS");

    const Service& s = docker_->proxyService;
    if (!c.ranges) {
      EXPECT_THAT(LinkIds(s), ElementsAre("web"));
    } else {
      ASSERT_EQ(s.Links.size(), 4u);
      for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(s.Links[i].LoadBalancerRules[0].AllowedIpRanges, c.ranges);
      }
    }
    // Each case has an empty or null entry among its answers, and both are reported as "", so this
    // one message holds for the whole table.
    EXPECT_TRUE(
        logs.Contains("[SERVICE] Ignoring a public address from the API server: "
                      "invalid public address \"\""));
    const Rendered rendered = RenderLastRun();
    EXPECT_EQ(rendered.haproxy.status, 0) << rendered.haproxy.out << rendered.haproxy.err;
    // The range that admits every IPv4 source must not appear, neither in place of a dropped entry
    // nor when the list ends up empty.
    EXPECT_EQ(rendered.cfg.find("0.0.0.0/0"), std::string::npos);
  }
}

// Links of one back-end name (ToServiceId, ToServicePort, ToServiceProtocol) would make haproxy
// refuse its file and the sidecar repeat a cluster and a listener name: one stays per name.
TEST_F(LbRunTest, OneLinkPerBackEndNameReachesTheProxyAndTheSidecar) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("haproxy", "haproxy"));
  test_support::LogCapture logs;
  // The link named "first" claims web 8080/tcp on port 7001 in env-1. The next one agrees with it
  // in name, port and environment, so its rule "merged" joins the first link. The one on 7002 and
  // the one in env-2 differ in one of these and are left out, while udp makes a name of its own.
  // The last link has the name of a monitoring link, which claimed it beforehand.
  RunWithLinks({
      // Refused by the checks: claims no name, and the writers leave it out.
      MeshLink("web", 8080, "tcp", 0, "env-1", {Rule("no-port", 80, "zero.example.com")}),
      MeshLink("web", 8080, "tcp", 7001, "env-1", {Rule("first", 80, "www.example.com")}),
      MeshLink("web", 8080, "tcp", 7001, "env-1", {Rule("merged", 443, "api.example.com")}),
      MeshLink("web", 8080, "tcp", 7002, "env-1", {Rule("other-port", 80, "port.example.com")}),
      MeshLink("web", 8080, "tcp", 7001, "env-2", {Rule("other-env", 80, "env.example.com")}),
      MeshLink("web", 8080, "udp", 7003, "env-1", {Rule("udp", 80, "udp.example.com")}),
      MeshLink("monitoring-prometheus", 9090, "tcp", 9091, "",
               {Rule("taken", 443, "prom.example.com")}),
  });

  const Service& s = docker_->proxyService;
  // The link on port 0 is still in the list the proxy is given, but it did not take the name from
  // the link behind it.
  EXPECT_THAT(Routes(s),
              ElementsAre("web/tcp@0 no-port", "web/tcp@7001 first merged", "web/udp@7003 udp",
                          "monitoring-victorialogs/tcp@7428 "
                          "ec2094ee-6866-42bc-9d14-37fc142f44b7",
                          "monitoring-mimir/tcp@7090 75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
                          "monitoring-prometheus/tcp@9091 "
                          "412ea221-903d-4476-8199-72120f6ba666"));
  EXPECT_EQ(LinkIds(docker_->sidecarService), LinkIds(s));
  ExpectLogged(logs,
               {"[SERVICE] Skipping link to web 8080/tcp on local port 7002 with 1 rule(s): an "
                "earlier link has that back end",
                "[SERVICE] Skipping link to web 8080/tcp on local port 7001 with 1 rule(s): an "
                "earlier link has that back end",
                "[SERVICE] Skipping link to monitoring-prometheus 9090/tcp on local port 9091 "
                "with 1 rule(s): a monitoring link has that back end"});

  const Rendered rendered = RenderLastRun();
  EXPECT_EQ(rendered.haproxy.status, 0) << rendered.haproxy.out << rendered.haproxy.err;
  // The merged rule leads to the back end of the link it joined, so requests for api.example.com
  // are served although its own link is gone.
  EXPECT_THAT(rendered.cfg, HasSubstr("use_backend bk_web_8080_tcp if acl_merged "));
  // The first of these was still among the links handed over and is left out by the writer; the
  // others were removed by the run before that.
  for (const char* gone : {"acl_no-port", "acl_other-port", "acl_other-env", "acl_taken"}) {
    EXPECT_EQ(rendered.cfg.find(gone), std::string::npos) << gone;
  }
  EXPECT_TRUE(Unique(rendered.clusters)) << ::testing::PrintToString(rendered.clusters);
  EXPECT_TRUE(Unique(rendered.listeners)) << ::testing::PrintToString(rendered.listeners);
  // Routes lists six links, and the one on port 0 gets no cluster, which leaves two for web and
  // three for monitoring.
  EXPECT_EQ(rendered.clusters.size(), 1u + 5u);  // the SPIRE agent's and one per kept link
}

// haproxy joins conditions of one name with OR: a second rule of a name (or a uuid ending in
// "_allowed_networks" or "_url_prefix") would open a restricted rule to every source. The
// monitoring rules claim their names first, then the rules in the message's order.
TEST_F(LbRunTest, OneRulePerConditionNameKeepsEachRuleToItsOwnSources) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("haproxy", "haproxy"));
  test_support::LogCapture logs;
  const std::string logStore = "ec2094ee-6866-42bc-9d14-37fc142f44b7";
  // On port 443 the second "u1" claims acl_u1 and, having a range, acl_u1_allowed_networks. The
  // third "u1" and the rule whose uuid is "u1_allowed_networks" would each define one of these
  // again and are dropped. In the same way "u2" with its path prefix claims acl_u2_url_prefix
  // before the rule of that name. The api link's rule stands first in the message but carries the
  // log store's uuid, which the monitoring rule already holds.
  RunWithLinks(
      {
          MeshLink("api", 8081, "tcp", 7001, "", {Rule(logStore.c_str(), 443, "api.example.com")}),
          MeshLink("shop", 8080, "tcp", 7002, "",
                   {
                       // Refused by the rule checks: claims no name.
                       Rule("u1", 443, "not a domain"),
                       Rule("u1", 443, "shop.example.com", "203.0.113.7/32"),
                       Rule("u1", 443, "open.example.com"),
                       Rule("u1_allowed_networks", 443, "other.example.com"),
                       // Another front end: its conditions are its own.
                       Rule("u1", 80, "shop.example.com", "203.0.113.0/24"),
                       Rule("u2", 443, "api.shop.example.com", "203.0.113.8", "/api"),
                       Rule("u2_url_prefix", 443, "prefix.example.com"),
                   }),
      },
      R"({"ips": ["192.0.2.1", "198.51.100.7"]})");

  // The api link stays without any rule. Of the three "u1" left on shop, one is the rule with the
  // invalid domain, which only the writer refuses, one is the restricted rule on 443 and one is
  // the rule on port 80.
  EXPECT_THAT(Routes(docker_->proxyService),
              ElementsAre("api/tcp@7001", "shop/tcp@7002 u1 u1 u1 u2",
                          "monitoring-victorialogs/tcp@7428 " + logStore,
                          "monitoring-mimir/tcp@7090 75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
                          "monitoring-prometheus/tcp@9091 412ea221-903d-4476-8199-72120f6ba666"));
  ExpectLogged(logs,
               {
                   "[HAPROXY] Skipping rule \"" + logStore + "\" of link api: condition acl_" +
                       logStore + " is defined by an earlier rule",
                   "[HAPROXY] Skipping rule \"u1\" of link shop: condition acl_u1 is "
                   "defined by an earlier rule",
                   "[HAPROXY] Skipping rule \"u1_allowed_networks\" of link shop: "
                   "condition acl_u1_allowed_networks is defined by an earlier rule",
                   "[HAPROXY] Skipping rule \"u2_url_prefix\" of link shop: condition "
                   "acl_u2_url_prefix is defined by an earlier rule",
               });

  const Rendered rendered = RenderLastRun();
  EXPECT_EQ(rendered.haproxy.status, 0) << rendered.haproxy.out << rendered.haproxy.err;
  EXPECT_TRUE(logs.Contains(
      "[HAPROXY] Skipping rule \"u1\" of link shop: invalid domain \"not a domain\""));
  const std::vector<std::string> acls = AclDefinitions(rendered.cfg);
  EXPECT_THAT(
      acls,
      ElementsAre("ft_http_vip acl_u1 hdr_sub(host) -i shop.example.com",
                  "ft_http_vip acl_u1_allowed_networks src 203.0.113.0/24",
                  "f_443 acl_u1 hdr_sub(host) -i shop.example.com",
                  "f_443 acl_u1_allowed_networks src 203.0.113.7/32",
                  "f_443 acl_u2 hdr_sub(host) -i api.shop.example.com",
                  "f_443 acl_u2_allowed_networks src 203.0.113.8",
                  "f_443 acl_u2_url_prefix path_beg /api",
                  "f_443 acl_" + logStore + " hdr_sub(host) -i logs.g1.example.com",
                  "f_443 acl_" + logStore + "_allowed_networks src 192.0.2.1 198.51.100.7",
                  "f_443 acl_75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d hdr_sub(host) -i "
                  "mimir.g1.prometheus.example.com",
                  "f_443 acl_75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d_allowed_networks src 192.0.2.1 "
                  "198.51.100.7",
                  "f_443 acl_412ea221-903d-4476-8199-72120f6ba666 hdr_sub(host) -i "
                  "prometheus.g1.prometheus.example.com",
                  "f_443 acl_412ea221-903d-4476-8199-72120f6ba666_allowed_networks src "
                  "192.0.2.1 198.51.100.7"));
  EXPECT_EQ(rendered.cfg.find("0.0.0.0/0"), std::string::npos);
  // This domain belonged to the third "u1", the one without a range. Had it stayed, its condition
  // would have been joined to the restricted rule's.
  EXPECT_EQ(rendered.cfg.find("open.example.com"), std::string::npos);
  // Conditions written side by side must all hold, so the log store is reached only with its
  // domain and from an allowed source. The line break in the expected text shows that nothing else
  // follows on the line.
  EXPECT_THAT(rendered.cfg, HasSubstr("use_backend bk_monitoring-victorialogs_9428_tcp if acl_" +
                                      logStore + " acl_" + logStore + "_allowed_networks\n"));
}

// The sidecar's outbound listener of a link binds its local port, which haproxy and nginx reach
// over TCP: one link per local port, whatever its protocol, the monitoring links first.
TEST_F(LbRunTest, OneLinkPerLocalPortReachesTheProxiesAndTheSidecar) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("haproxy", "haproxy"));
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("nginx", "nginx"));
  test_support::LogCapture logs;
  // Ports 7428 and 7090 are the local ports of the log store and the metrics store, so the api
  // link and the first web link lose to them. On 7005 svc-a comes first, and both svc-b and the
  // udp link dns give way, because the protocol makes no difference here. The second web link has
  // the same back-end name as the first and stays, on 7006.
  Service lb = RunWithLinks({
      MeshLink("api", 8081, "tcp", 7428, "", {Rule("api", 443, "api.example.com")}),
      MeshLink("svc-a", 8080, "tcp", 7005, "", {Rule("a", 80, "a.example.com")}),
      MeshLink("svc-b", 8080, "tcp", 7005, "", {Rule("b", 80, "b.example.com")}),
      MeshLink("dns", 53, "udp", 7005, "", {Rule("dns", 80, "dns.example.com")}),
      // Left out for its port, so it claims no back-end name for the next one.
      MeshLink("web", 80, "tcp", 7090, "", {Rule("web-taken", 80, "web.example.com")}),
      MeshLink("web", 80, "tcp", 7006, "", {Rule("web", 80, "www.example.com")}),
  });

  EXPECT_THAT(Routes(docker_->proxyService),
              ElementsAre("svc-a/tcp@7005 a", "web/tcp@7006 web",
                          "monitoring-victorialogs/tcp@7428 ec2094ee-6866-42bc-9d14-37fc142f44b7",
                          "monitoring-mimir/tcp@7090 75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
                          "monitoring-prometheus/tcp@9091 412ea221-903d-4476-8199-72120f6ba666"));
  EXPECT_EQ(LinkIds(docker_->sidecarService), LinkIds(docker_->proxyService));
  ExpectLogged(logs,
               {"[SERVICE] Skipping link to api 8081/tcp on local port 7428 with 1 rule(s): an "
                "earlier link has that local port",
                "[SERVICE] Skipping link to svc-b 8080/tcp on local port 7005 with 1 rule(s): an "
                "earlier link has that local port",
                "[SERVICE] Skipping link to dns 53/udp on local port 7005 with 1 rule(s): an "
                "earlier link has that local port",
                "[SERVICE] Skipping link to web 80/tcp on local port 7090 with 1 rule(s): an "
                "earlier link has that local port"});

  const Rendered rendered = RenderLastRun();
  EXPECT_EQ(rendered.haproxy.status, 0) << rendered.haproxy.out << rendered.haproxy.err;
  // The space at the end of the searched text keeps a longer port number that begins with 7005
  // from being counted.
  EXPECT_EQ(Count(rendered.cfg, "server proxy_7005 "), 1u);
  EXPECT_TRUE(Unique(rendered.listenerPorts)) << ::testing::PrintToString(rendered.listenerPorts);
  EXPECT_TRUE(Unique(rendered.clusters)) << ::testing::PrintToString(rendered.clusters);
  EXPECT_TRUE(Unique(rendered.listeners)) << ::testing::PrintToString(rendered.listeners);
  // One listener for each link that stayed: svc-a, web and the three monitoring links.
  EXPECT_EQ(rendered.listeners.size(), 5u);
  // The sidecar's own pass finds nothing left to leave out.
  EXPECT_EQ(logs.CountContaining("[ENVOY] Skipping"), 0u);

  // A custom load balancer: the same links reach nginx, whose rules of one uuid all stay.
  lb.ServiceId = kCustomLoadBalancer;
  // `lb` still has the six links it was made with, so index 1 is svc-a. It now has two rules with
  // the uuid "a", one on port 80 and one on 8443, which the haproxy pass on condition names would
  // have to judge but nginx accepts.
  lb.Links[1].LoadBalancerRules.push_back(Rule("a", 8443, "a.example.com"));
  Run(lb);
  // Without monitoring links the ports 7428 and 7090 are free, so api and the first web link stay
  // this time. The second web link on 7006 is now the one left out, since the first holds the
  // back-end name.
  EXPECT_THAT(Routes(docker_->proxyService),
              ElementsAre("api/tcp@7428 api", "svc-a/tcp@7005 a a", "web/tcp@7090 web-taken"));
  const std::string nginxDir = temp_.path().string() + "/nginx";
  std::filesystem::create_directories(nginxDir);
  ASSERT_TRUE(docker::writeNginxConfigFile(docker_->proxyService, replica_.ContainerId, nginxDir,
                                           "172.18.0.5"));
  const auto nginx =
      test_support::CheckNginxConfig(nginxDir + "/nginx.conf", temp_.path().string() + "/nginx-t");
  EXPECT_EQ(nginx.status, 0) << nginx.out << nginx.err;
  const std::string conf = ReadFile(nginxDir + "/nginx.conf");
  EXPECT_THAT(conf, HasSubstr("listen 8443;"));
  // Both rules of svc-a, on ports 80 and 8443, pass to the same local port of the sidecar, at the
  // address given to the writer above.
  EXPECT_EQ(Count(conf, "proxy_pass 172.18.0.5:7005;"), 2u);  // svc-a's two rules
}

TEST_F(LbRunTest, WithoutAnApiUrlTheFixedAddressesServe) {
  // An empty URL leaves the lookup no server to ask, so the variable is the only source of
  // addresses.
  addresses_ = std::make_shared<PublicAddresses>(ApiServerLookup(""));
  setenv("KESTOVAN_PUBLIC_IPS", "198.51.100.7", 1);
  Run(LoadBalancer());
  unsetenv("KESTOVAN_PUBLIC_IPS");
  ASSERT_EQ(docker_->proxyService.Links.size(), 4u);
  EXPECT_EQ(docker_->proxyService.Links[1].LoadBalancerRules[0].AllowedIpRanges, "198.51.100.7");
  // Shows that the addresses came from the variable without any request to the fake API, which is
  // running and could have counted one.
  EXPECT_EQ(api_->RequestCount(), 0u);
}

// Four runs, one for each way through the run: nginx, no proxy at all, a failing proxy and a
// failing sidecar. The calls are cleared between runs but the reports are not, so their number
// grows to four and report 2 belongs to the third run.
TEST_F(LbRunTest, OtherServicesGetNoMonitoringLinksAndFailuresAreReported) {
  AnswerAddresses({fake::Reply::Json(R"({"ips": ["192.0.2.1"]})")});
  Run(LoadBalancer(kCustomLoadBalancer));
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "nginx", "status"));
  EXPECT_THAT(LinkIds(docker_->proxyService), ElementsAre("web"));

  docker_->calls.clear();
  // An id that is neither load balancer still gets its sidecar and a status report, but no proxy
  // call. The links are read from the sidecar's copy because the proxy's copy is still that of the
  // run before.
  Run(LoadBalancer("something-else"));
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "status"));
  EXPECT_THAT(LinkIds(docker_->sidecarService), ElementsAre("web"));
  ASSERT_EQ(orchestrator_->reports.size(), 2u);

  docker_->calls.clear();
  docker_->nginxFails = true;
  Run(LoadBalancer(kCustomLoadBalancer));
  // There is no "status" after the failed proxy: the run reports the error at once and does not
  // look at the container.
  EXPECT_THAT(docker_->calls, ElementsAre("envoy 0a1b2c3d-lb-4e5f6a7b", "nginx"));
  ASSERT_EQ(orchestrator_->reports.size(), 3u);
  EXPECT_FALSE(orchestrator_->reports[2].success);
  EXPECT_EQ(orchestrator_->reports[2].message, "nginx failed");

  docker_->calls.clear();
  // nginxFails is still set but has no effect, since the run ends at the sidecar and no proxy is
  // called. The report must carry the sidecar's own message.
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
