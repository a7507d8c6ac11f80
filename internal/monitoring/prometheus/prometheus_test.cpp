// The Prometheus client against a recording engine: the ways a run ends early, with their
// texts, and the server address as the scrape targets take it.
#include "internal/monitoring/prometheus/prometheus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "internal/metadata/settings.hpp"
#include "internal/monitoring/prometheus/files.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/docker/proxy/envoy_proxy_test_fake.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/prometheus/fixtures.hpp"
#include "tests/support/promtool/promtool_for_test.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::prometheus {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace prometheus::testing;

constexpr const char* kGroup = "0a1b2c3d-1111-4222-8333-444455556666";
constexpr const char* kName = "0a1b2c3d-monitoring-prometheus-0a1b2c3d";

// Fails the re-creation check of the Prometheus container only (not of its sidecar).
class Engine final : public docker::FakeProxyEngine {
 public:
  std::optional<Error> checkError;
  Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                     const std::string& containerId, bool freshStart,
                                     bool isOutdated) override {
    auto answer =
        FakeProxyEngine::NeedsContainerRestart(service, containerId, freshStart, isOutdated);
    if (checkError && containerId == kName) return Fail(*checkError);
    return answer;
  }
};

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", root_.c_str(), 1);
    metadata::Init();
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
    orchestrator::SetOrchestratorUrl("https://orchestrator.test");
  }
  void TearDown() override { unsetenv("FORCE_INSTANCE_PRIVATE_HOST"); }

  // Whether the Prometheus container (not its sidecar) was checked, or (re)created.
  bool Checked() const {
    const std::string check = std::string("NeedsContainerRestart ") + kName + " ";
    for (const std::string& call : engine_->calls) {
      if (call.starts_with(check)) return true;
    }
    return false;
  }
  bool Created() const {
    for (const auto& run : engine_->runs) {
      if (run.containerId == kName) return true;
    }
    return false;
  }
  // Two runs that change no file: the first signals the reload an earlier run owes, the second
  // nothing.
  void ExpectTheOwedReloadSignalledOnce() {
    const std::string hup = std::string("SendSignalToContainer ") + kName + " SIGHUP";
    for (const bool owed : {true, false}) {
      engine_->calls.clear();
      ASSERT_TRUE(client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer").has_value())
          << logs_.Joined();
      EXPECT_EQ(std::count(engine_->calls.begin(), engine_->calls.end(), hup), owed ? 1 : 0);
    }
  }
  std::string HostFile(std::string_view fileName) const {
    return FilePath(monitoring::Recipe::HostDirectory(kName, "prometheus"), fileName);
  }

  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
  Client client_{{.EnvironmentGroupUuid = kGroup}, engine_};
  test_support::LogCapture logs_;
  test_support::TempDir temp_{"prometheus-client-test"};
  const std::string root_ = temp_.path().string();
};

TEST_F(PrometheusTest, ARunEndsAtItsFirstFailureWithItsOwnText) {
  // The engine's error comes back as it is, without the recipe's wrapping.
  engine_->checkError = Error("Cannot connect to the Docker daemon");
  auto failed = client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Cannot connect to the Docker daemon");
  EXPECT_FALSE(Created());

  // A server address that is no IP address would rewrite the targets: nothing is rendered.
  engine_->checkError.reset();
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "10.0.0.9\n- evil", 1);
  engine_->calls.clear();
  std::filesystem::remove(HostFile(kMainConfigFile));
  auto refused = client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid server private host \"10.0.0.9\\n- evil\": neither an IP address nor a "
            "host name");
  EXPECT_FALSE(std::filesystem::exists(HostFile(kMainConfigFile)));
  EXPECT_FALSE(Checked());
}

TEST_F(PrometheusTest, AnIpv6ServerAddressIsWrittenInBrackets) {
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "fd00::1", 1);
  ASSERT_TRUE(client_.Run(openapi::GetTopologyResponse{}, "load-balancer").has_value())
      << logs_.Joined();
  YAML::Node config = YAML::LoadFile(HostFile(kMainConfigFile));
  EXPECT_EQ(config["scrape_configs"][1]["static_configs"][0]["targets"][0].as<std::string>(),
            "[fd00::1]:9888");
  EXPECT_EQ(config["scrape_configs"][2]["static_configs"][0]["targets"][0].as<std::string>(),
            "[fd00::1]:9889");
}

// A server reached by a host name: Prometheus scrapes it by that name, and the sidecar's links to
// the metrics store and the alert manager resolve it.
TEST_F(PrometheusTest, AHostNameServerIsScrapedAndLinkedByName) {
  KESTOVAN_REQUIRE_PROMTOOL();
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "server.group.internal", 1);
  ASSERT_TRUE(client_.Run(openapi::GetTopologyResponse{}, "load-balancer").has_value())
      << logs_.Joined();
  const std::string main = HostFile(kMainConfigFile);
  auto checked = monitoringworker::PromtoolCheckConfig(main);
  EXPECT_TRUE(checked.ok) << checked.output;
  YAML::Node config = YAML::LoadFile(main);
  EXPECT_EQ(config["scrape_configs"][1]["static_configs"][0]["targets"][0].as<std::string>(),
            "server.group.internal:9888");
  EXPECT_EQ(config["scrape_configs"][2]["static_configs"][0]["targets"][0].as<std::string>(),
            "server.group.internal:9889");

  YAML::Node clusters =
      YAML::LoadFile(monitoring::Recipe::HostDirectory(kName, "envoy") + "/cds.yaml");
  std::map<std::string, std::string> endpoints;
  for (const YAML::Node& cluster : clusters["resources"]) {
    for (const YAML::Node& locality : cluster["load_assignment"]["endpoints"]) {
      for (const YAML::Node& e : locality["lb_endpoints"]) {
        const YAML::Node a = e["endpoint"]["address"]["socket_address"];
        if (a) endpoints[cluster["name"].as<std::string>()] = a["address"].as<std::string>();
      }
    }
  }
  EXPECT_EQ(endpoints["monitoring-mimir-tcp-9009"], "server.group.internal");
  EXPECT_EQ(endpoints["monitoring-alertmanager-tcp-9093"], "server.group.internal");
  EXPECT_THAT(logs_.Joined(), Not(HasSubstr("Skipping replica")));
}

// The sidecar listens locally for the metrics store (7090) and the alert manager (7093) and
// offers Prometheus's own port on the mesh.
TEST_F(PrometheusTest, TheSidecarLinksToTheMetricsStoreAndTheAlertManager) {
  ASSERT_TRUE(client_.Run(openapi::GetTopologyResponse{}, "load-balancer").has_value())
      << logs_.Joined();
  const std::string envoy = monitoring::Recipe::HostDirectory(kName, "envoy");
  const std::string listeners = ReadFile(envoy + "/lds.yaml");
  const std::string clusters = ReadFile(envoy + "/cds.yaml");
  for (const char* port : {"7090", "7093", "9091"}) {
    EXPECT_THAT(listeners, HasSubstr(port)) << port;
  }
  for (const char* service : {"monitoring-mimir", "monitoring-alertmanager"}) {
    EXPECT_THAT(clusters, HasSubstr(service)) << service;
  }
  EXPECT_THAT(engine_->calls, Contains(std::string("NeedsContainerRestart ") + kName +
                                       "-side-task-envoy-proxy fresh=true outdated=false"));
}

TEST_F(PrometheusTest, AFailedSignalOfTheServiceRulesIsReturnedAndRetriedWithoutARecreation) {
  engine_->signalResult = Failf("No such container: {}", kName);
  auto failed = client_.RunServicesAlert(ServicesOf({"5e5e5e5e-0000-4000-8000-0000000000e1"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), std::string("No such container: ") + kName);
  EXPECT_THAT(logs_.Lines(), Contains(HasSubstr(std::string("[PROM] Failed to send signal SIGHUP "
                                                            "to container ") +
                                                kName + ": No such container: " + kName)));
  EXPECT_EQ(engine_->calls,
            std::vector<std::string>{std::string("SendSignalToContainer ") + kName + " SIGHUP"});
  EXPECT_THAT(logs_.Lines(), Not(Contains(HasSubstr("force restart"))));

  // The file was written all the same, and its signal stays owed: the same services again
  // signal (and fail again), until the signal went through; then nothing is owed.
  const auto services = ServicesOf({"5e5e5e5e-0000-4000-8000-0000000000e1"});
  const std::vector<std::string> hup = {std::string("SendSignalToContainer ") + kName + " SIGHUP"};
  engine_->calls.clear();
  EXPECT_FALSE(client_.RunServicesAlert(services).has_value());
  EXPECT_EQ(engine_->calls, hup);
  engine_->signalResult = {};
  engine_->calls.clear();
  EXPECT_TRUE(client_.RunServicesAlert(services).has_value());
  EXPECT_EQ(engine_->calls, hup);
  engine_->calls.clear();
  EXPECT_TRUE(client_.RunServicesAlert(services).has_value());
  EXPECT_TRUE(engine_->calls.empty());
}

// A run that wrote the main configuration and then failed on a later file still owes the
// reload: the next run, which changes no file, signals.
TEST_F(PrometheusTest, AChangeOfARunThatFailedLaterIsSignalledByTheNextRun) {
  std::filesystem::create_directories(HostFile(kServiceRulesFile));  // blocks the empty file
  auto failed = client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to create alert rule file"));
  EXPECT_FALSE(Checked());

  std::filesystem::remove(HostFile(kServiceRulesFile));
  ExpectTheOwedReloadSignalledOnce();
}

// The same for the instance rules: a run that rewrote only them and then failed on the service
// rules file still owes the reload, which the next run, with nothing changed, signals.
TEST_F(PrometheusTest, ARulesChangeOfARunThatFailedLaterIsSignalledByTheNextRun) {
  ASSERT_TRUE(client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer").has_value())
      << logs_.Joined();
  std::ofstream(HostFile(kInstanceRulesFile)) << "groups: []\n";  // the next run rewrites it
  std::filesystem::remove(HostFile(kServiceRulesFile));
  std::filesystem::create_directories(HostFile(kServiceRulesFile));  // blocks the empty file
  auto failed = client_.Run(OneInstanceTopology("10.0.1.1", "web"), "load-balancer");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to create alert rule file"));

  std::filesystem::remove(HostFile(kServiceRulesFile));
  ExpectTheOwedReloadSignalledOnce();
}

}  // namespace
}  // namespace kestovan::prometheus
