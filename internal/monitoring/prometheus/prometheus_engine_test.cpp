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
#include "tests/support/prometheus/fixtures.hpp"

namespace kestovan::prometheus {
namespace {

constexpr const char* kService = "5e5e5e5e-0000-4000-8000-0000000000e1";

using namespace prometheus::testing;

openapi::GetTopologyResponse OneInstance() { return OneInstanceTopology("10.0.1.1", "web"); }

openapi::ListAllServicesResponse OneService(float cpuLimitHigh) {
  openapi::ListAllServicesResponse services;
  services.ServiceDeployments = {Service(kService)};
  services.ServiceDeployments[0].CpuLimitHigh = cpuLimitHigh;
  return services;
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

// One test: the sidecar publishes Prometheus's fixed mesh port on the host, which two
// components of different groups cannot share at once.
TEST_F(PrometheusEngineTest, SignalsOnlyAChangeAndKeepsTheServiceRulesRunWrote) {
  // The first Run creates the container with its sidecar, and the service rules file empty.
  ExpectRun(OneInstance());
  ASSERT_TRUE(Running(name_));
  EXPECT_TRUE(Running(name_ + "-side-task-envoy-proxy"));
  ASSERT_TRUE(std::filesystem::exists(HostFile(kServiceRulesFile)));
  EXPECT_EQ(std::filesystem::file_size(HostFile(kServiceRulesFile)), 0u);
  EXPECT_NE(ReadInContainer(name_, "/etc/prometheus/prometheus.yml").find("job_name: orchestrator"),
            std::string::npos);
  for (std::string_view file : {kMainConfigFile, kInstanceRulesFile}) {
    EXPECT_EQ(logs_.CountContaining(
                  fmt::format("[PROM] -- Compile Template {} for container {}...", file, name_)),
              1u);
  }
  const std::string first = Id(name_);

  struct Step {
    const char* what;
    std::function<Result<>()> call;
    int hangups;
  };
  const openapi::GetTopologyResponse empty;
  const std::vector<Step> steps = {
      {"unchanged topology", [&] { return client_->Run(OneInstance(), "load-balancer"); }, 0},
      {"an instance gone", [&] { return client_->Run(empty, "load-balancer"); }, 1},
      {"first services", [&] { return client_->RunServicesAlert(OneService(80)); }, 1},
      {"unchanged services", [&] { return client_->RunServicesAlert(OneService(80)); }, 0},
      {"a changed threshold", [&] { return client_->RunServicesAlert(OneService(90)); }, 1},
      {"unchanged topology again", [&] { return client_->Run(empty, "load-balancer"); }, 0},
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

  // Without a container the service rules are written and the failed signal is returned; the
  // next Run re-creates the container, which reads them as RunServicesAlert wrote them.
  ASSERT_EQ(harness::Docker({"rm", "-f", name_}).status, 0);
  auto early = client_->RunServicesAlert(OneService(70));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(logs_.CountContaining("[PROM] Failed to send signal SIGHUP to container " + name_), 1u);
  const std::string serviceRules = ReadFile(HostFile(kServiceRulesFile));
  EXPECT_NE(serviceRules.find("> 70"), std::string::npos);
  ExpectRun(empty);
  ASSERT_TRUE(Running(name_));
  EXPECT_EQ(ReadInContainer(name_, "/etc/prometheus/prometheus-rules-services.yml"), serviceRules);
  EXPECT_EQ(logs_.CountContaining("[PROM] Start container " + name_), 2u);
}

// The engine refuses the signal of the service rules while the container is stopped; the
// signal is owed and the next services message, identical, sends it to the container started
// again. A new client, as after a restart of the worker, owes nothing.
TEST_F(PrometheusEngineTest, ARefusedSignalOfTheServiceRulesIsSentAtTheNextIdenticalMessage) {
  ExpectRun(OneInstance());
  ASSERT_TRUE(Running(name_));
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "same client");
    const auto services = OneService(restart ? 90 : 80);
    StopByHand(name_);
    ASSERT_FALSE(client_->RunServicesAlert(services).has_value());
    ASSERT_EQ(harness::Docker({"start", name_}).status, 0);
    if (restart) client_ = NewPrometheusClient({.EnvironmentGroupUuid = groupUuid_}, docker_);

    std::string since = harness::EngineNow();
    auto owed = client_->RunServicesAlert(services);
    ASSERT_TRUE(owed.has_value()) << owed.error().message();
    EXPECT_EQ(Hangups(name_, since), restart ? 0 : 1);
    EXPECT_EQ(WaitForStubHangups(name_, 1), 1);
    since = harness::EngineNow();
    ASSERT_TRUE(client_->RunServicesAlert(services).has_value());
    EXPECT_EQ(Hangups(name_, since), 0);
  }
}

}  // namespace
}  // namespace kestovan::prometheus
