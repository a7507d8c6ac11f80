// The Prometheus client on the real engine with the stub component image: what is particular to
// Prometheus (two rule files, the service rules rendered on their own and signalled without
// re-creation, the service rules file created empty and then left alone by Run). The generic
// recipe paths are tested with the recipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/monitoring/prometheus/files.hpp"
#include "internal/monitoring/prometheus/prometheus.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"

namespace kestovan::prometheus {
namespace {

constexpr const char* kPool = "a1a1a1a1-0000-4000-8000-00000000000a";
constexpr const char* kService = "5e5e5e5e-0000-4000-8000-0000000000e1";

openapi::GetTopologyResponse OneInstance() {
  openapi::GetTopologyResponse topology;
  openapi::GetTopologyResponseInstancePool pool;
  pool.InstancePoolUuid = kPool;
  pool.CpuWindowMinutes = 5;
  topology.InstancePools = {pool};
  openapi::GetTopologyResponseInstance instance;
  instance.InstanceUuid = "11111111-0000-4000-8000-000000000001";
  instance.InstancePoolUuid = kPool;
  instance.PrivateIp = "10.0.1.1";
  topology.Instances = {instance};
  return topology;
}

openapi::ListAllServicesResponse OneService(float cpuLimitHigh) {
  openapi::ListAllServicesResponseService service;
  service.ServiceUuid = kService;
  service.CpuWindowMinutes = 5;
  service.MemoryWindowMinutes = 5;
  service.CpuLimitHigh = cpuLimitHigh;
  openapi::ListAllServicesResponse services;
  services.ServiceDeployments = {service};
  return services;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrometheusEngineTest : public monitoring::testing::MonitoringEngineTest {
 protected:
  void SetUp() override {
    MonitoringEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    orchestrator::SetOrchestratorUrl("https://orchestrator.test:8443");
    name_ = monitoring::ContainerName(monitoring::kPrometheus, groupUuid_);
    client_ = NewPrometheusClient({.EnvironmentGroupUuid = groupUuid_}, docker_);
  }

  std::string HostFile(std::string_view fileName) const {
    return monitoring::Recipe::HostDirectory(name_, "prometheus") + "/" + std::string(fileName);
  }

  void ExpectRun(const openapi::GetTopologyResponse& topology) {
    auto done = client_->Run(topology, "load-balancer");
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logs_.Joined();
  }

  std::string name_;
  std::unique_ptr<Client> client_;
  test_support::LogCapture logs_;
};

TEST_F(PrometheusEngineTest, SignalsTheContainerOnlyWhenAFileChanged) {
  // Before any Run there is no container: the file is written and the signal's failure returned.
  auto early = client_->RunServicesAlert(OneService(80));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(logs_.CountContaining("[PROM] Failed to send signal SIGHUP to container " + name_), 1u);
  const std::string serviceRules = ReadFile(HostFile(kServiceRulesFile));
  EXPECT_NE(serviceRules.find(kService), std::string::npos);

  // The first Run creates the container with its sidecar; it reads the service rules written
  // before, which Run leaves as they are.
  ExpectRun(openapi::GetTopologyResponse{});
  ASSERT_TRUE(Running(name_));
  EXPECT_TRUE(Running(name_ + "-side-task-envoy-proxy"));
  EXPECT_EQ(ReadInContainer(name_, "/etc/prometheus/prometheus-rules-services.yml"), serviceRules);
  EXPECT_NE(ReadInContainer(name_, "/etc/prometheus/prometheus.yml").find("job_name: orchestrator"),
            std::string::npos);
  const std::string first = Id(name_);

  struct Step {
    const char* what;
    std::function<Result<>()> call;
    int hangups;
  };
  const std::vector<Step> steps = {
      {"unchanged topology",
       [&] { return client_->Run(openapi::GetTopologyResponse{}, "load-balancer"); }, 0},
      {"a new instance", [&] { return client_->Run(OneInstance(), "load-balancer"); }, 1},
      {"unchanged services", [&] { return client_->RunServicesAlert(OneService(80)); }, 0},
      {"a changed threshold", [&] { return client_->RunServicesAlert(OneService(90)); }, 1},
      {"unchanged topology again", [&] { return client_->Run(OneInstance(), "load-balancer"); }, 0},
  };
  int total = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string since = harness::EngineNow();
    auto done = step.call();
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logs_.Joined();
    EXPECT_EQ(Hangups(name_, since), step.hangups);
    total += step.hangups;
    EXPECT_EQ(WaitForStubHangups(name_, total), total);
    EXPECT_EQ(Id(name_), first);  // never re-created
  }
  EXPECT_NE(ReadInContainer(name_, "/etc/prometheus/prometheus-rules-services.yml").find("> 90"),
            std::string::npos);
  EXPECT_EQ(logs_.CountContaining("[PROM] Start container " + name_), 1u);
}

TEST_F(PrometheusEngineTest, RunCreatesAnEmptyServiceRulesFileWhenThereIsNone) {
  ExpectRun(OneInstance());
  ASSERT_TRUE(std::filesystem::exists(HostFile(kServiceRulesFile)));
  EXPECT_EQ(std::filesystem::file_size(HostFile(kServiceRulesFile)), 0u);
  EXPECT_EQ(logs_.CountContaining("[PROM] -- Compile Template prometheus.yml for container " +
                                  name_ + "..."),
            1u);
  EXPECT_EQ(logs_.CountContaining("[PROM] -- Compile Template prometheus-rules-instances.yml "
                                  "for container " +
                                  name_ + "..."),
            1u);
}

}  // namespace
}  // namespace kestovan::prometheus
