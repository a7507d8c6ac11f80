// The Prometheus files rendered from topologies and service lists, checked by promtool
// (configuration, rules, and alerts evaluated over input series) and read back with yaml-cpp.
#include "internal/monitoring/prometheus/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/prometheus/fixtures.hpp"
#include "tests/support/promtool/promtool_for_test.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::prometheus {
namespace {

using monitoringworker::PromtoolCheckConfig;
using monitoringworker::PromtoolCheckRules;
using monitoringworker::PromtoolTestRules;
using namespace prometheus::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kGroup = "5d1e0c8a-2b7f-4a39-9c64-0e8f1a2b3c4d";
constexpr const char* kPoolA = "a1a1a1a1-0000-4000-8000-00000000000a";
constexpr const char* kPoolB = "b2b2b2b2-0000-4000-8000-00000000000b";
constexpr const char* kPoolC = "c3c3c3c3-0000-4000-8000-00000000000c";
constexpr const char* kInstance1 = "11111111-0000-4000-8000-000000000001";
constexpr const char* kInstance2 = "22222222-0000-4000-8000-000000000002";
constexpr const char* kInstance3 = "33333333-0000-4000-8000-000000000003";
constexpr const char* kLoadBalancer1 = "1b1b1b1b-0000-4000-8000-0000000000b1";
constexpr const char* kServiceWeb = "5e5e5e5e-0000-4000-8000-0000000000e1";
constexpr const char* kServiceVm = "5e5e5e5e-0000-4000-8000-0000000000e2";
constexpr const char* kServiceDb = "5e5e5e5e-0000-4000-8000-0000000000e3";
constexpr const char* kOrchestratorUrl = "https://orchestrator.test:8443";

// Two pools (the second without replacement of down instances, its desired count at its
// minimum), two instances, one load balancer, two running load balancers, two group servers.
openapi::GetTopologyResponse MixedTopology() {
  openapi::GetTopologyResponse topology;
  openapi::GetTopologyResponseInstancePool poolB = Pool(kPoolB, 1, 1, 2);
  poolB.ReplaceInstanceDown = false;
  poolB.ReplaceInstanceDownMinutes = 9;
  topology.InstancePools = {Pool(kPoolA, 2, 1, 3), poolB};
  topology.Instances = {Instance(kInstance1, kPoolA, "10.0.1.1", "web-1"),
                        Instance(kInstance2, kPoolB, "10.0.1.2", "web-2")};
  topology.LoadBalancerInstances = {LoadBalancer(kLoadBalancer1, "10.0.2.1")};
  topology.RunningLbUuids = {kLoadBalancer1, "1b1b1b1b-0000-4000-8000-0000000000b2"};
  topology.ServerInstances = {Server("10.0.9.1", "https://central.test/api/v1/write"),
                              Server("10.0.9.2", "")};
  return topology;
}

// A pool of ordinary instances and a pool of system containers.
openapi::GetTopologyResponse SystemPoolTopology() {
  openapi::GetTopologyResponse topology;
  topology.InstancePools = {Pool(kPoolA, 2, 1, 3), Pool(kPoolC, 2, 1, 3)};
  topology.Instances = {Instance(kInstance1, kPoolA, "10.0.1.1", "web-1"),
                        Instance(kInstance3, kPoolC, "10.0.3.1", "system-1", true)};
  return topology;
}

// A service, a micro virtual machine and a service with a fractional threshold.
openapi::ListAllServicesResponse Services() {
  openapi::ListAllServicesResponse services;
  openapi::ListAllServicesResponseService db = Service(kServiceDb);
  db.MemoryLimitHigh = 80.5f;
  services.ServiceDeployments = {Service(kServiceWeb), Service(kServiceVm, true), db};
  return services;
}

const std::string kHostileName = "web\" }}\n- targets: [\"6.6.6.6:1\"]\n# {{ $value }}";

// Every entry but the first instance, pool and service carries a value that cannot be written.
openapi::GetTopologyResponse HostileTopology() {
  openapi::GetTopologyResponse topology;
  openapi::GetTopologyResponseInstancePool no_window = Pool(kPoolB, 1, 1, 2);
  no_window.CpuWindowMinutes = 0;
  topology.InstancePools = {Pool(kPoolA, 2, 1, 3), Pool("x\"}) or vector(1) #", 1, 1, 2), no_window,
                            Pool(kPoolA, 1, 1, 1)};
  topology.Instances = {Instance(kInstance1, kPoolA, "10.0.1.1", kHostileName),
                        Instance("bad\"uuid", kPoolA, "10.0.1.2", "b"),
                        Instance(kInstance2, kPoolA, "10.0.1.3:1\n", "c"),
                        Instance(kInstance3, kPoolA, "", "d")};
  topology.LoadBalancerInstances = {LoadBalancer("lb\"}", "10.0.2.1")};
  topology.ServerInstances = {Server("10.0.9.1\"", ""),
                              Server("10.0.9.2", "http://x\n  - url: http://evil")};
  return topology;
}

openapi::ListAllServicesResponse HostileServices() {
  openapi::ListAllServicesResponse services;
  openapi::ListAllServicesResponseService fractional = Service(kServiceDb);
  fractional.CpuWindowMinutes = 1.5f;
  services.ServiceDeployments = {Service(kServiceWeb), Service("s\"}"), fractional,
                                 Service(kServiceWeb)};
  return services;
}

// The three files into `dir`, as Run and RunServicesAlert render them.
void RenderAll(const std::string& dir, const openapi::GetTopologyResponse& topology,
               const openapi::ListAllServicesResponse& services) {
  auto files = NewTopologyFiles(topology, kGroup, kOrchestratorUrl, "172.24.0.1");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_TRUE(RenderMainConfig(dir, files->config).has_value());
  ASSERT_TRUE(RenderRules(dir, kInstanceRulesFile, files->instanceRules).has_value());
  ASSERT_TRUE(RenderRules(dir, kServiceRulesFile, NewServiceRules(services)).has_value());
}

// promtool's unit tests for the mixed topology and the services: pool A wants 2 instances
// (down after 7 minutes), pool B 1 (down after 2 minutes: no replacement), 2 load balancers.
std::string AlertTests(const std::string& dir) {
  std::string text = R"(rule_files:
  - DIR/prometheus-rules-instances.yml
  - DIR/prometheus-rules-services.yml
evaluation_interval: 15s
tests:
  # One instance of pool A and one load balancer up; no series at all for pool B.
  - interval: 15s
    input_series:
      - series: 'up{job="worker",instance_pool_uuid="POOLA",instance="10.0.1.1:9889"}'
        values: '1x60'
      - series: 'up{job="worker",instance_role="lb",instance="10.0.2.1:9889"}'
        values: '1x60'
    alert_rule_test:
      - eval_time: 15s
        alertname: InstanceDrain
        exp_alerts: []
      - eval_time: 1m
        alertname: InstanceDrain
        exp_alerts:
          - exp_labels: {type: instance, problem: instanceDrain, instancePoolUuid: POOLA, notification: kestovan_instance_pool}
          - exp_labels: {type: instance, problem: instanceDrain, instancePoolUuid: POOLB, notification: kestovan_instance_pool}
      - eval_time: 1m
        alertname: InstanceDown
        exp_alerts: []
      - eval_time: 3m
        alertname: InstanceDown
        exp_alerts:
          - exp_labels: {type: instance, problem: instanceDown, instancePoolUuid: POOLB, notification: kestovan_instance_pool}
      - eval_time: 8m
        alertname: InstanceDown
        exp_alerts:
          - exp_labels: {type: instance, problem: instanceDown, instancePoolUuid: POOLA, notification: kestovan_instance_pool}
          - exp_labels: {type: instance, problem: instanceDown, instancePoolUuid: POOLB, notification: kestovan_instance_pool}
      - eval_time: 2m
        alertname: LoadBalancerDown
        exp_alerts:
          - exp_labels: {type: loadBalancer, problem: loadBalancerDown, environmentGroupUuid: GROUP, notification: kestovan_load_balancer}
      - eval_time: 2m
        alertname: InstanceLowerCountMin
        exp_alerts: []
  # No load balancer up: no instance is reported down, but the load balancers are.
  - interval: 15s
    input_series:
      - series: 'up{job="worker",instance_pool_uuid="POOLA",instance="10.0.1.1:9889"}'
        values: '0x60'
      - series: 'up{job="worker",instance_pool_uuid="POOLB",instance="10.0.1.2:9889"}'
        values: '1x60'
      - series: 'up{job="worker",instance_pool_uuid="POOLB",instance="10.0.1.3:9889"}'
        values: '1x60'
      - series: 'up{job="worker",instance_pool_uuid="POOLB",instance="10.0.1.4:9889"}'
        values: '1x60'
    alert_rule_test:
      - eval_time: 10m
        alertname: InstanceDown
        exp_alerts: []
      - eval_time: 2m
        alertname: LoadBalancerDown
        exp_alerts:
          - exp_labels: {type: loadBalancer, problem: loadBalancerDown, environmentGroupUuid: GROUP, notification: kestovan_load_balancer}
      - eval_time: 2m
        alertname: InstanceLowerCountMin
        exp_alerts:
          - exp_labels: {type: instance, problem: instanceLowerCountMin, instancePoolUuid: POOLA, notification: kestovan_instance_pool}
      - eval_time: 2m
        alertname: InstanceExceedCountMax
        exp_alerts:
          - exp_labels: {type: instance, problem: instanceExceedCountMax, instancePoolUuid: POOLB, notification: kestovan_instance_pool}
  # Services: web is short of 2 replicas and busy; db idles on two containers while its
  # sidecar, which does not count, is busy.
  - interval: 15s
    input_series:
      - series: 'orchestrator_service_replica_shortage_info{service_uuid="WEB"}'
        values: '2x60'
      - series: 'container_cpu_usage_cores{service_uuid="WEB",container_id="w1"}'
        values: '0.9x60'
      - series: 'container_cpu_limit_cores{service_uuid="WEB",container_id="w1"}'
        values: '1x60'
      - series: 'container_cpu_usage_cores{service_uuid="DB",container_id="d1"}'
        values: '0.05x60'
      - series: 'container_cpu_usage_cores{service_uuid="DB",container_id="d2"}'
        values: '0.05x60'
      - series: 'container_cpu_limit_cores{service_uuid="DB",container_id="d1"}'
        values: '1x60'
      - series: 'container_cpu_limit_cores{service_uuid="DB",container_id="d2"}'
        values: '1x60'
      - series: 'container_cpu_usage_cores{service_uuid="DB",container_id="d1-side",side_task_name="envoy"}'
        values: '3x60'
    alert_rule_test:
      - eval_time: 15s
        alertname: ServiceMissingReplicas
        exp_alerts:
          - exp_labels: {type: service, problem: serviceLowerCount, serviceUuid: WEB, notification: kestovan_service, service_uuid: WEB}
            exp_annotations: {count: '2'}
      - eval_time: 11m
        alertname: ServiceHighCPU
        exp_alerts:
          - exp_labels: {type: service, problem: highCpu, serviceUuid: WEB, notification: kestovan_service}
      - eval_time: 11m
        alertname: ServiceLowCPU
        exp_alerts:
          - exp_labels: {type: service, problem: lowCpu, serviceUuid: DB, notification: kestovan_service}
)";
  auto replace = [&text](std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("POOLA", kPoolA);
  replace("POOLB", kPoolB);
  replace("GROUP", kGroup);
  replace("WEB", kServiceWeb);
  replace("DB", kServiceDb);
  replace("DIR", dir);  // last: the directory's name may hold any of the words above
  return text;
}

// The targets of every static group of a scrape job, in order.
std::vector<std::string> Targets(const YAML::Node& config, const std::string& job) {
  std::vector<std::string> targets;
  for (const YAML::Node& scrape : config["scrape_configs"]) {
    if (scrape["job_name"].as<std::string>() != job) continue;
    for (const YAML::Node& group : scrape["static_configs"]) {
      for (const YAML::Node& target : group["targets"]) targets.push_back(target.as<std::string>());
    }
  }
  return targets;
}

YAML::Node Job(const YAML::Node& config, const std::string& job) {
  for (const YAML::Node& scrape : config["scrape_configs"]) {
    if (scrape["job_name"].as<std::string>() == job) return scrape;
  }
  return YAML::Node();
}

// Group name -> its alert names, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> Alerts(const YAML::Node& rules) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const YAML::Node& group : rules["groups"]) {
    std::vector<std::string> names;
    for (const YAML::Node& rule : group["rules"]) names.push_back(rule["alert"].as<std::string>());
    groups.emplace_back(group["name"].as<std::string>(), names);
  }
  return groups;
}

YAML::Node Rule(const YAML::Node& rules, const std::string& group, const std::string& alert) {
  for (const YAML::Node& g : rules["groups"]) {
    if (g["name"].as<std::string>() != group) continue;
    for (const YAML::Node& rule : g["rules"]) {
      if (rule["alert"].as<std::string>() == alert) return rule;
    }
  }
  return YAML::Node();
}

const std::vector<std::string> kPoolAlerts = {
    "InstanceHighCpu",          "InstanceHighMemory",     "InstanceHighDiskUsage80%",
    "InstanceHighDiskUsage90%", "InstanceDown",           "InstanceDrain",
    "InstanceUnused",           "InstanceExceedCountMax", "InstanceLowerCountMin"};
const std::vector<std::string> kLoadBalancerAlerts = {
    "LoadBalancerDown", "CustomDomainCertWillExpire", "CustomDomainBadCnameDnsRecord"};

std::vector<std::string> Without(std::vector<std::string> names,
                                 const std::vector<std::string>& left_out) {
  std::erase_if(names, [&](const std::string& n) {
    return std::find(left_out.begin(), left_out.end(), n) != left_out.end();
  });
  return names;
}

struct TopologyCase {
  std::string name;
  openapi::GetTopologyResponse topology;
  std::vector<std::string> instanceTargets;
  std::vector<std::string> workerTargets;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::string loadBalancerDownExpr;
};

TEST(PrometheusFilesTest, TopologiesRenderFilesThatPromtoolAccepts) {
  KESTOVAN_REQUIRE_PROMTOOL();
  const std::vector<TopologyCase> cases = {
      {"empty",
       openapi::GetTopologyResponse{},
       {"172.24.0.1:9888"},
       {"172.24.0.1:9889"},
       {{"loadBalancer", kLoadBalancerAlerts}},
       "(sum(up{job=\"worker\",instance_role=\"lb\"}) or vector(0)) < 0"},
      {"mixed",
       MixedTopology(),
       {"172.24.0.1:9888", "10.0.1.1:9888", "10.0.1.2:9888", "10.0.2.1:9888", "10.0.9.1:9888",
        "10.0.9.2:9888"},
       {"172.24.0.1:9889", "10.0.1.1:9889", "10.0.1.2:9889", "10.0.2.1:9889"},
       // The second pool's desired count equals its minimum.
       {{kPoolA, kPoolAlerts},
        {kPoolB, Without(kPoolAlerts, {"InstanceLowerCountMin"})},
        {"loadBalancer", kLoadBalancerAlerts}},
       "(sum(up{job=\"worker\",instance_role=\"lb\"}) or vector(0)) < 2"},
      {"system pools",
       SystemPoolTopology(),
       {"172.24.0.1:9888", "10.0.1.1:9888", "10.0.3.1:9888"},
       {"172.24.0.1:9889", "10.0.1.1:9889", "10.0.3.1:9889"},
       {{kPoolA, kPoolAlerts},
        {kPoolC, Without(kPoolAlerts, {"InstanceDrain"})},
        {"loadBalancer", kLoadBalancerAlerts}},
       "(sum(up{job=\"worker\",instance_role=\"lb\"}) or vector(0)) < 0"},
  };
  for (const TopologyCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("prometheus-files");
    RenderAll(dir.path().string(), c.topology, openapi::ListAllServicesResponse{});

    auto checked = PromtoolCheckConfig(dir.path().string() + "/prometheus.yml");
    EXPECT_TRUE(checked.ok) << checked.output;
    YAML::Node config = YAML::LoadFile(dir.path().string() + "/prometheus.yml");
    EXPECT_THAT(Targets(config, "prometheus"), ElementsAre("127.0.0.1:9090"));
    EXPECT_THAT(Targets(config, "instances"), ElementsAreArray(c.instanceTargets));
    EXPECT_THAT(Targets(config, "worker"), ElementsAreArray(c.workerTargets));
    EXPECT_THAT(Targets(config, "orchestrator"), ElementsAre("orchestrator.test:8443"));
    EXPECT_EQ(
        config["alerting"]["alertmanagers"][0]["static_configs"][0]["targets"][0].as<std::string>(),
        "kestovan-service-mesh:7093");

    YAML::Node rules = YAML::LoadFile(dir.path().string() + "/prometheus-rules-instances.yml");
    EXPECT_EQ(Alerts(rules), c.groups);
    EXPECT_EQ(Rule(rules, "loadBalancer", "LoadBalancerDown")["expr"].as<std::string>(),
              c.loadBalancerDownExpr);
  }
}

TEST(PrometheusFilesTest, MainConfigCarriesTheLabelsWritesAndReads) {
  test_support::TempDir dir("prometheus-files");
  const std::string path = dir.path().string() + "/prometheus.yml";
  { std::ofstream earlier(path); }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  RenderAll(dir.path().string(), MixedTopology(), openapi::ListAllServicesResponse{});
  // A remote-write URL may carry credentials: the file is for its owner only, whatever an
  // earlier one allowed.
  EXPECT_EQ(monitoring_fixtures::PermissionBits(path), 0600u);
  YAML::Node config = YAML::LoadFile(path);

  EXPECT_EQ(config["global"]["scrape_interval"].as<std::string>(), "15s");
  EXPECT_EQ(config["global"]["evaluation_interval"].as<std::string>(), "15s");
  YAML::Node writes = config["remote_write"];
  ASSERT_EQ(writes.size(), 2u);  // the second server has no remote-write URL
  EXPECT_EQ(writes[0]["url"].as<std::string>(), "http://kestovan-service-mesh:7090/api/v1/push");
  EXPECT_FALSE(writes[0]["write_relabel_configs"]);
  EXPECT_EQ(writes[1]["url"].as<std::string>(), "https://central.test/api/v1/write");
  YAML::Node relabel = writes[1]["write_relabel_configs"][0];
  EXPECT_EQ(relabel["source_labels"][0].as<std::string>(), "instance_role");
  EXPECT_EQ(relabel["regex"].as<std::string>(), "server");
  EXPECT_EQ(relabel["action"].as<std::string>(), "keep");
  EXPECT_EQ(config["remote_read"][0]["url"].as<std::string>(),
            "http://kestovan-service-mesh:7090/prometheus/api/v1/read");
  EXPECT_THAT(config["rule_files"].as<std::vector<std::string>>(),
              ElementsAre("prometheus-rules-instances.yml", "prometheus-rules-services.yml"));

  using Labels = std::map<std::string, std::string>;
  std::vector<Labels> instances;
  for (const YAML::Node& group : Job(config, "instances")["static_configs"]) {
    instances.push_back(group["labels"].as<Labels>());
  }
  ASSERT_EQ(instances.size(), 6u);
  EXPECT_EQ(instances[0],
            (Labels{{"environment_group_uuid", kGroup}, {"instance_role", "server"}}));
  EXPECT_EQ(instances[1], (Labels{{"environment_group_uuid", kGroup},
                                  {"instance_role", "instance"},
                                  {"instance_pool_uuid", kPoolA},
                                  {"instance_uuid", kInstance1},
                                  {"instance_name", "web-1"}}));
  EXPECT_EQ(instances[3], (Labels{{"environment_group_uuid", kGroup},
                                  {"instance_role", "lb"},
                                  {"instance_uuid", kLoadBalancer1}}));
  EXPECT_EQ(instances[4],
            (Labels{{"environment_group_uuid", kGroup}, {"instance_role", "server"}}));

  YAML::Node orchestrator = Job(config, "orchestrator");
  EXPECT_EQ(orchestrator["scheme"].as<std::string>(), "https");
  EXPECT_EQ(orchestrator["metrics_path"].as<std::string>(), "/environments/metrics");
  EXPECT_THAT(orchestrator["params"]["environmentGroupUuid"].as<std::vector<std::string>>(),
              ElementsAre(kGroup));
}

TEST(PrometheusFilesTest, InstanceDownWaitsTwoMinutesUnlessReplacementIsOn) {
  test_support::TempDir dir("prometheus-files");
  RenderAll(dir.path().string(), MixedTopology(), openapi::ListAllServicesResponse{});
  YAML::Node rules = YAML::LoadFile(dir.path().string() + "/prometheus-rules-instances.yml");
  // Pool A replaces down instances after 7 minutes; pool B does not, whatever its minutes say.
  EXPECT_EQ(Rule(rules, kPoolA, "InstanceDown")["for"].as<std::string>(), "7m");
  EXPECT_EQ(Rule(rules, kPoolB, "InstanceDown")["for"].as<std::string>(), "2m");
  EXPECT_EQ(Rule(rules, kPoolA, "InstanceDrain")["for"].as<std::string>(), "30s");
  YAML::Node disk = Rule(rules, kPoolA, "InstanceHighDiskUsage90%");
  EXPECT_EQ(disk["labels"]["value"].as<std::string>(), "90%");
  EXPECT_EQ(disk["labels"]["instancePoolUuid"].as<std::string>(), kPoolA);
  EXPECT_EQ(disk["labels"]["notification"].as<std::string>(), "kestovan_instance_pool");
  EXPECT_EQ(Rule(rules, "loadBalancer", "LoadBalancerDown")["labels"]["environmentGroupUuid"]
                .as<std::string>(),
            kGroup);
}

TEST(PrometheusFilesTest, ServiceRulesLeaveOutMicroVmsAndPrintShortestNumbers) {
  KESTOVAN_REQUIRE_PROMTOOL();
  test_support::TempDir dir("prometheus-files");
  RenderAll(dir.path().string(), openapi::GetTopologyResponse{}, Services());
  auto checked = PromtoolCheckRules(dir.path().string() + "/prometheus-rules-services.yml");
  EXPECT_TRUE(checked.ok) << checked.output;

  YAML::Node rules = YAML::LoadFile(dir.path().string() + "/prometheus-rules-services.yml");
  const std::vector<std::string> alerts = {"ServiceMissingReplicas", "ServiceHighCPU",
                                           "ServiceHighMemory", "ServiceLowCPU",
                                           "ServiceLowMemory"};
  // The micro virtual machine between them gets no group.
  EXPECT_EQ(Alerts(rules), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                               {kServiceWeb, alerts}, {kServiceDb, alerts}}));
  YAML::Node high = Rule(rules, kServiceWeb, "ServiceHighCPU");
  EXPECT_THAT(high["expr"].as<std::string>(), ::testing::EndsWith("* 100 > 80"));
  EXPECT_THAT(high["expr"].as<std::string>(), ::testing::HasSubstr("[5m]"));
  EXPECT_EQ(high["for"].as<std::string>(), "10m");
  EXPECT_THAT(Rule(rules, kServiceDb, "ServiceHighMemory")["expr"].as<std::string>(),
              ::testing::EndsWith("* 100 > 80.5"));
  YAML::Node missing = Rule(rules, kServiceWeb, "ServiceMissingReplicas");
  EXPECT_EQ(missing["annotations"]["count"].as<std::string>(), "{{ $value }}");
  EXPECT_EQ(missing["labels"]["serviceUuid"].as<std::string>(), kServiceWeb);
  EXPECT_EQ(missing["for"].as<std::string>(), "2s");

  test_support::TempDir empty("prometheus-files");
  RenderAll(empty.path().string(), openapi::GetTopologyResponse{},
            openapi::ListAllServicesResponse{});
  auto none = PromtoolCheckRules(empty.path().string() + "/prometheus-rules-services.yml");
  EXPECT_TRUE(none.ok) << none.output;
}

// The orchestrator scrape keeps the URL's scheme and path: a target is only host and port, so
// an https orchestrator is scraped over https and one under a path at its path (not, as a
// target made of the URL without its scheme would give, "host, port and path" in the target,
// which Prometheus refuses).
TEST(PrometheusFilesTest, OrchestratorUrlGivesSchemeTargetAndPath) {
  struct Case {
    std::string url;
    OrchestratorScrape want;
  };
  const std::vector<Case> cases = {
      {"https://orch.test:8443", {"https", "orch.test:8443", "/environments/metrics"}},
      {"http://orch.test", {"http", "orch.test", "/environments/metrics"}},
      {"https://orch.test/api/", {"https", "orch.test", "/api/environments/metrics"}},
      {"https://orch.test:8443/a/b?x=1#f",
       {"https", "orch.test:8443", "/a/b/environments/metrics"}},
      {"orch.test:8080", {"http", "orch.test:8080", "/environments/metrics"}},
      {"https://[fd00::1]:8443/", {"https", "[fd00::1]:8443", "/environments/metrics"}},
  };
  for (const Case& c : cases) {
    OrchestratorScrape got = SplitOrchestratorUrl(c.url);
    EXPECT_EQ(got.Scheme, c.want.Scheme) << c.url;
    EXPECT_EQ(got.Target, c.want.Target) << c.url;
    EXPECT_EQ(got.MetricsPath, c.want.MetricsPath) << c.url;
  }
}

// Alert semantics over input series, evaluated by promtool itself.
TEST(PrometheusFilesTest, AlertsFireOnTheSeriesTheyDescribe) {
  KESTOVAN_REQUIRE_PROMTOOL();
  test_support::TempDir dir("prometheus-files");
  RenderAll(dir.path().string(), MixedTopology(), Services());
  const std::string tests = dir.path().string() + "/alerts_test.yml";
  std::ofstream(tests) << AlertTests(dir.path().string());
  auto outcome = PromtoolTestRules(tests);
  EXPECT_TRUE(outcome.ok) << outcome.output;
}

using AlertGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The groups of the rule file `fileName` rendered from `topology` and `services`, which promtool
// must accept.
AlertGroups CheckedRules(const openapi::GetTopologyResponse& topology,
                         const openapi::ListAllServicesResponse& services,
                         std::string_view fileName) {
  test_support::TempDir dir("prometheus-files");
  RenderAll(dir.path().string(), topology, services);
  const std::string path = FilePath(dir.path().string(), fileName);
  auto checked = PromtoolCheckRules(path);
  EXPECT_TRUE(checked.ok) << checked.output;
  return Alerts(YAML::LoadFile(path));
}

// A window or duration that Prometheus would refuse leaves out the rules that read it, and only
// those: the pool keeps the rest of its group.
TEST(PrometheusFilesTest, AnUnusablePoolWindowOrDurationLeavesOutOnlyItsRules) {
  KESTOVAN_REQUIRE_PROMTOOL();
  test_support::LogCapture logs;
  using PoolRecord = openapi::GetTopologyResponseInstancePool;
  struct Case {
    std::string name;
    std::function<void(PoolRecord&)> spoil;
    std::vector<std::string> leftOut;
  };
  const std::vector<Case> cases = {
      {"cpu window", [](PoolRecord& p) { p.CpuWindowMinutes = 0; }, {"InstanceHighCpu"}},
      {"cpu duration", [](PoolRecord& p) { p.CpuDurationMinutes = -1; }, {"InstanceHighCpu"}},
      {"memory duration",
       [](PoolRecord& p) { p.MemoryDurationMinutes = -5; },
       {"InstanceHighMemory"}},
      {"replacement", [](PoolRecord& p) { p.ReplaceInstanceDownMinutes = -1; }, {"InstanceDown"}},
      // Without replacement the down alert reads no minutes.
      {"no replacement",
       [](PoolRecord& p) {
         p.ReplaceInstanceDown = false;
         p.ReplaceInstanceDownMinutes = -1;
       },
       {}},
      {"unused", [](PoolRecord& p) { p.InstanceUnusedMinutes = 1000000; }, {"InstanceUnused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openapi::GetTopologyResponse topology;
    PoolRecord spoilt = Pool(kPoolB, 2, 1, 3);
    c.spoil(spoilt);
    topology.InstancePools = {Pool(kPoolA, 2, 1, 3), spoilt};
    EXPECT_EQ(CheckedRules(topology, {}, kInstanceRulesFile),
              (AlertGroups{{kPoolA, kPoolAlerts},
                           {kPoolB, Without(kPoolAlerts, c.leftOut)},
                           {"loadBalancer", kLoadBalancerAlerts}}));
  }
  EXPECT_THAT(logs.Lines(), Contains(std::string("[PROM] instance pool \"") + kPoolB +
                                     "\": the rules on its CpuWindowMinutes of 0 minutes left out "
                                     "of the Prometheus files"));
}

TEST(PrometheusFilesTest, AnUnusableServiceWindowOrDurationLeavesOutOnlyItsRules) {
  KESTOVAN_REQUIRE_PROMTOOL();
  using ServiceRecord = openapi::ListAllServicesResponseService;
  const std::vector<std::string> all = {"ServiceMissingReplicas", "ServiceHighCPU",
                                        "ServiceHighMemory", "ServiceLowCPU", "ServiceLowMemory"};
  const std::vector<std::string> cpu = {"ServiceHighCPU", "ServiceLowCPU"};
  const std::vector<std::string> memory = {"ServiceHighMemory", "ServiceLowMemory"};
  struct Case {
    std::string name;
    std::function<void(ServiceRecord&)> spoil;
    std::vector<std::string> leftOut;
  };
  const std::vector<Case> cases = {
      {"cpu window", [](ServiceRecord& s) { s.CpuWindowMinutes = 0.5f; }, cpu},
      {"cpu duration", [](ServiceRecord& s) { s.CpuDurationMinutes = 2.5f; }, cpu},
      {"memory window", [](ServiceRecord& s) { s.MemoryWindowMinutes = 0; }, memory},
      {"memory duration", [](ServiceRecord& s) { s.MemoryDurationMinutes = -1; }, memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openapi::ListAllServicesResponse services;
    ServiceRecord spoilt = Service(kServiceDb);
    c.spoil(spoilt);
    services.ServiceDeployments = {Service(kServiceWeb), spoilt};
    EXPECT_EQ(CheckedRules({}, services, kServiceRulesFile),
              (AlertGroups{{kServiceWeb, all}, {kServiceDb, Without(all, c.leftOut)}}));
  }
}

// A remote-write URL that Prometheus could not parse would make it refuse the whole file: such a
// URL costs its server only the remote-write target, and the file stays one promtool accepts.
TEST(PrometheusFilesTest, OnlyRemoteWriteUrlsPrometheusCanParseAreWritten) {
  KESTOVAN_REQUIRE_PROMTOOL();
  struct Case {
    std::string url;
    bool written;
  };
  const std::vector<Case> cases = {
      {"http://remote.example/api/v1/write", true},
      {"https://user:pa%40ss@remote.example:65535/api/v1/write?tenant=a%2Fb#top", true},
      {"http://10.0.0.1:9009/api/v1/push", true},
      {"https://[2001:db8::1]:9443/api/v1/write", true},
      {"http://remote.example:abc/api/v1/write", false},
      {"http://remote.example:65536/api/v1/write", false},
      {"http://remote.example/api/%zz/write", false},
      {"http://remote.example/api/v1/write%", false},
      {"http://remote.example/api/v1/write%4", false},
      {"http://remote.example/api/v1/write#%zz", false},
      {"http://us%zzer@remote.example/api/v1/write", false},
      {"http://us\"er@remote.example/api/v1/write", false},
      {"http://2001:db8::1/api/v1/write", false},
      {"http://[2001:db8::zz]/api/v1/write", false},
      {"http://remote.example/api/v1 /write", false},
      {"http://remote.example/api/v1/\x01write", false},
      {"http:///api/v1/write", false},
      {"ftp://remote.example/api/v1/write", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    test_support::LogCapture logs;
    openapi::GetTopologyResponse topology;
    topology.ServerInstances = {Server("10.0.9.1", c.url)};
    test_support::TempDir dir("prometheus-files");
    RenderAll(dir.path().string(), topology, openapi::ListAllServicesResponse{});

    auto checked = PromtoolCheckConfig(dir.path().string() + "/prometheus.yml");
    EXPECT_TRUE(checked.ok) << checked.output;
    YAML::Node config = YAML::LoadFile(dir.path().string() + "/prometheus.yml");
    YAML::Node writes = config["remote_write"];
    ASSERT_EQ(writes.size(), c.written ? 2u : 1u);
    if (c.written) {
      EXPECT_EQ(writes[1]["url"].as<std::string>(), c.url);
    }
    EXPECT_THAT(Targets(config, "instances"), Contains("10.0.9.1:9888"));
    EXPECT_EQ(logs.CountContaining("[PROM] remote-write target of server \"10.0.9.1\" left out of "
                                   "the Prometheus files: its remote-write URL is not one "
                                   "Prometheus can parse"),
              c.written ? 0u : 1u);
  }
}

// Quotes, line breaks, template braces and ids that are not uuids: every file keeps its
// structure, the free texts read back exactly, and the entries that cannot be written safely
// are left out.
TEST(PrometheusFilesTest, HostileValuesNeverChangeTheFilesStructure) {
  KESTOVAN_REQUIRE_PROMTOOL();
  test_support::TempDir dir("prometheus-files");
  RenderAll(dir.path().string(), HostileTopology(), HostileServices());

  auto config_check = PromtoolCheckConfig(dir.path().string() + "/prometheus.yml");
  EXPECT_TRUE(config_check.ok) << config_check.output;

  YAML::Node config = YAML::LoadFile(dir.path().string() + "/prometheus.yml");
  std::vector<std::string> keys;
  for (const auto& entry : config) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys, ElementsAre("global", "remote_write", "remote_read", "scrape_configs",
                                "alerting", "rule_files"));
  EXPECT_EQ(config["scrape_configs"].size(), 4u);
  EXPECT_EQ(config["remote_write"].size(), 1u);
  // The second server loses only its remote-write target.
  EXPECT_THAT(Targets(config, "instances"),
              ElementsAre("172.24.0.1:9888", "10.0.1.1:9888", "10.0.9.2:9888"));
  YAML::Node labels = Job(config, "instances")["static_configs"][1]["labels"];
  EXPECT_EQ(labels["instance_name"].as<std::string>(), kHostileName);

  YAML::Node instance_rules =
      YAML::LoadFile(dir.path().string() + "/prometheus-rules-instances.yml");
  auto groups = Alerts(instance_rules);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, kPoolA);
  // A window of 0 minutes costs its pool the one rule that reads it.
  EXPECT_EQ(groups[1].first, kPoolB);
  EXPECT_EQ(groups[1].second, Without(kPoolAlerts, {"InstanceHighCpu", "InstanceLowerCountMin"}));
  EXPECT_EQ(groups[2].first, "loadBalancer");

  YAML::Node service_rules = YAML::LoadFile(dir.path().string() + "/prometheus-rules-services.yml");
  auto services = Alerts(service_rules);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].first, kServiceWeb);
  EXPECT_EQ(services[1].first, kServiceDb);
  EXPECT_THAT(services[1].second,
              ElementsAre("ServiceMissingReplicas", "ServiceHighMemory", "ServiceLowMemory"));

  // The group uuid stands in rule labels, which Prometheus expands as templates: "{{ x }}" in
  // it would make the whole file fail to load (or run Prometheus template code).
  auto refused =
      NewTopologyFiles(MixedTopology(), "g\"\n  evil: {{ x }}", kOrchestratorUrl, "172.24.0.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid environment group uuid \"g\\\"\\n  evil: {{ x }}\"");
}

}  // namespace
}  // namespace kestovan::prometheus
