// "alertmanager.yml" through the alert manager's own checker (amtool check-config and
// amtool config routes test) and yaml-cpp.
#include "internal/monitoring/alertmanager/alertmanager_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/monitoring/yaml_shape.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::alertmanager {
namespace {

using monitoring::testing::HostileValues;
using monitoring::testing::YamlFileShape;
using ::testing::HasSubstr;

// Goes first in a test that runs amtool, before anything is rendered.
#define REQUIRE_AMTOOL() \
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("amtool", "prometheus-alertmanager"))

TEST(CheckApiUrl, TakesHttpAndHttpsUrlsOfUrlCharactersOnly) {
  for (const char* good : {"https://api.example.com", "http://127.0.0.1:8080",
                           "https://api.example.com/base/path", "https://[::1]:443/x"}) {
    EXPECT_TRUE(CheckApiUrl(good)) << good;
  }
  // The first two lack an accepted scheme and the next two a host; the others hold a quote, a
  // blank, a line break, template braces, a backslash or bytes outside ASCII.
  for (const char* bad : {"api.example.com", "ftp://api.example.com", "https://", "https:///path",
                          "https://api.example.com/\"", "https://api example.com",
                          "https://api.example.com/\n  - injected", "https://x/{{ .ApiUrl }}",
                          "https://x\\y", "https://caf\xc3\xa9.example.com"}) {
    auto refused = CheckApiUrl(bad);
    ASSERT_FALSE(refused) << bad;
    // The expected text ends in an opening quote, so the refused URL has to be quoted in the
    // message as well.
    EXPECT_THAT(refused.error().message(), HasSubstr("invalid API URL \""));
  }
  // An empty URL fails ahead of the scheme test and gets the text that names the option to set.
  auto empty = CheckApiUrl("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "the alert manager's webhooks need the API URL (--api-url), which is empty");
}

TEST(NewConfig, PercentEncodesTheToken) {
  // The token is made of characters that would end or split a query value. The last one matters
  // too: a bare "%" becomes "%25", otherwise a token holding "%41" would reach the API server as
  // "A".
  auto config = NewConfig("https://api.example.com", "a b&c=d/e?f#g\"h\ni%");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->MonitoringToken, "a+b%26c%3Dd%2Fe%3Ff%23g%22h%0Ai%25");
  EXPECT_EQ(config->ApiUrl, "https://api.example.com");
  EXPECT_EQ(config->AlertInstancePath, "v1/instancePools/alerts");
  EXPECT_EQ(config->AlertServicePath, "v1/services/alerts");
  EXPECT_EQ(config->AlertEnvironmentPath, "v1/environments/alerts");
}

// Renders the real template into a temporary directory. A test may call Write several times; the
// later file then replaces the earlier one in the same place.
class AlertManagerConfigTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.path().string(); }
  std::string File() const { return (dir_ / "alertmanager.yml").string(); }
  // An ASSERT in a helper ends the helper alone, so after a failure here the calling test still
  // goes on. Whether the file was in fact rewritten is not looked at.
  void Write(std::string_view token, std::string_view apiUrl = "https://api.example.com") {
    auto config = NewConfig(apiUrl, token);
    ASSERT_TRUE(config) << config.error().message();
    auto written = WriteAlertManagerConfig(Dir(), *config);
    ASSERT_TRUE(written) << written.error().message();
  }
  test_support::TempDir dir_;
};

// Valid YAML is not enough: check-config also refuses unknown keys and routes to receivers that
// are not defined. The two counts have to follow when the template gains or loses a rule or a
// receiver.
TEST_F(AlertManagerConfigTest, TheAlertManagerAcceptsTheFile) {
  REQUIRE_AMTOOL();
  Write("t0ken");
  const auto checked = harness::RunProgram({"amtool", "check-config", File()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, HasSubstr("3 inhibit rules"));
  EXPECT_THAT(checked.out, HasSubstr("6 receivers"));
}

// Which receivers an alert reaches, by its notification label: each kind twice over (the
// "_send_alert" route stops there), the certificate and CNAME notices at the load balancer's.
TEST_F(AlertManagerConfigTest, RoutesSendEachKindToItsTwoReceivers) {
  REQUIRE_AMTOOL();
  Write("t0ken");
  struct Case {
    const char* label;
    const char* receivers;
  };
  // The last two cases match no route of their own, one by an unknown notification value and one
  // by having no such label, and end at the default receiver "kestovan_instance_pool".
  for (const Case& c : std::vector<Case>{
           {"notification=kestovan_instance_pool",
            "kestovan_instance_pool,kestovan_instance_pool_send_alert"},
           {"notification=kestovan_service", "kestovan_service,kestovan_service_send_alert"},
           {"notification=kestovan_load_balancer",
            "kestovan_load_balancer,kestovan_load_balancer_send_alert"},
           {"notification=custom_domain_cert_expiration", "kestovan_load_balancer"},
           {"notification=custom_domain_bad_cname", "kestovan_load_balancer"},
           {"notification=other", "kestovan_instance_pool"},
           {"problem=instanceDown", "kestovan_instance_pool"},
       }) {
    const auto routed = harness::RunProgram(
        {"amtool", "config", "routes", "test", "--config.file=" + File(), c.label});
    EXPECT_EQ(routed.status, 0) << routed.err;
    // amtool prints the receivers on one line, separated by commas, so the exact comparison also
    // fails on a receiver too many or in another order.
    EXPECT_EQ(routed.out, std::string(c.receivers) + "\n") << c.label;
  }
}

TEST_F(AlertManagerConfigTest, WebhooksCarryTheTokenAndTheSendAlertFlag) {
  Write("tok en/1");
  const YAML::Node doc = YAML::LoadFile(File());
  // Keyed by receiver name, and the whole map is compared below, so a missing, added or renamed
  // receiver fails the test too. Only the first webhook of a receiver is read.
  std::map<std::string, std::string> urls;
  for (const auto& receiver : doc["receivers"]) {
    const auto hook = receiver["webhook_configs"][0];
    EXPECT_TRUE(hook["send_resolved"].as<bool>());
    EXPECT_EQ(hook["max_alerts"].as<int>(), 1);
    urls[receiver["name"].as<std::string>()] = hook["url"].as<std::string>();
  }
  // The blank and the slash of the token "tok en/1" appear as "+" and "%2F", while the "&" before
  // sendAlert stays a real separator because it comes from the template.
  const std::string base = "https://api.example.com/v1/";
  EXPECT_EQ(
      urls,
      (std::map<std::string, std::string>{
          {"kestovan_instance_pool", base + "instancePools/alerts?token=tok+en%2F1"},
          {"kestovan_instance_pool_send_alert",
           base + "instancePools/alerts?token=tok+en%2F1&sendAlert=true"},
          {"kestovan_service", base + "services/alerts?token=tok+en%2F1"},
          {"kestovan_service_send_alert", base + "services/alerts?token=tok+en%2F1&sendAlert=true"},
          {"kestovan_load_balancer", base + "environments/alerts?token=tok+en%2F1"},
          {"kestovan_load_balancer_send_alert",
           base + "environments/alerts?token=tok+en%2F1&sendAlert=true"},
      }));
  const YAML::Node route = doc["route"];
  // With no group wait, the first alert of a new group goes out at once; later changes to that
  // group wait for the one-minute interval.
  EXPECT_EQ(route["group_wait"].as<std::string>(), "0s");
  EXPECT_EQ(route["group_interval"].as<std::string>(), "1m");
  EXPECT_EQ(route["group_by"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"instancePoolUuid", "serviceUuid", "type", "problem"}));
  // ASSERT rather than EXPECT, because the lines below index into this list. The route at index 1
  // does not continue, so an alert it takes reaches no later route.
  ASSERT_EQ(route["routes"].size(), 8u);
  EXPECT_EQ(route["routes"][1]["repeat_interval"].as<std::string>(), "4h");
  EXPECT_FALSE(route["routes"][1]["continue"].as<bool>());
  // The inner double quotes belong to the matcher and must still be there after the YAML has been
  // parsed.
  EXPECT_EQ(doc["inhibit_rules"][2]["source_matchers"][0].as<std::string>(),
            "alertname=\"InstanceHighDiskUsage90%\"");
}

TEST_F(AlertManagerConfigTest, TheTokenFileIsOwnerOnlyOnEveryWrite) {
  Write("first");
  EXPECT_EQ(monitoring_fixtures::PermissionBits(File()), 0600u);
  // Loosens the mode by hand, so that the second write meets an existing 0644 file; a mode set
  // only when the file is created would leave it readable to others. The other token makes the
  // content differ.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  Write("second");
  EXPECT_EQ(monitoring_fixtures::PermissionBits(File()), 0600u);
}

TEST_F(AlertManagerConfigTest, HostileTokensNeverChangeTheStructure) {
  Write("plain");
  // The shape made with a harmless token is the yardstick for the hostile ones below.
  const auto shape = YamlFileShape(File());
  for (const std::string& hostile : HostileValues()) {
    SCOPED_TRACE(hostile);
    Write(hostile);
    EXPECT_EQ(YamlFileShape(File()), shape);
    // An unchanged shape could still hide a damaged value, so the URL is read back too. The
    // NewConfig call below serves only to escape the token, which is why its own URL does not
    // matter.
    const std::string url =
        YAML::LoadFile(File())["receivers"][0]["webhook_configs"][0]["url"].as<std::string>();
    EXPECT_EQ(url, "https://api.example.com/v1/instancePools/alerts?token=" +
                       NewConfig("https://x", hostile)->MonitoringToken);
  }
}

}  // namespace
}  // namespace kestovan::alertmanager
