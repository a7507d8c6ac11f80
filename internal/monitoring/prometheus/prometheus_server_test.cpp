// The rendered files loaded by a real Prometheus (Debian package prometheus) on 127.0.0.1, and a
// changed rule file applied on SIGHUP. The addresses of the mesh sidecar are moved to 127.0.0.1
// by the test; nothing listens there, which Prometheus only logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/monitoring/prometheus/files.hpp"
#include "internal/utils/http/http.hpp"
#include "tests/support/host_peers/listening_peer.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/prometheus/fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::prometheus {
namespace {

using json = nlohmann::json;

constexpr const char* kGroup = "0c0c0c0c-1111-4222-8333-444455556666";
// The service ids double as rule group names: the test looks for them in the groups the server
// reports.
constexpr const char* kServiceWeb = "5e5e5e5e-0000-4000-8000-0000000000e1";
constexpr const char* kServiceDb = "5e5e5e5e-0000-4000-8000-0000000000e3";

using namespace prometheus::testing;

// Points the sidecar's remote write, remote read and alert manager at 127.0.0.1.
void MoveSidecarToLoopback(const std::string& path) {
  // Must run after the main configuration is rendered and before the server starts. The search
  // resumes at the replaced position and ends because the replacement does not contain the
  // searched name.
  std::string text = ReadFile(path);
  const std::string from = "kestovan-service-mesh";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), "127.0.0.1");
  }
  // The temporary stream is flushed and closed at the end of this statement, so a later reader
  // gets the whole text.
  std::ofstream(path, std::ios::trunc) << text;
}

// Never throws on a bad body: a failed request or a status other than 200 gives null, and
// unparsable text gives a discarded value. Neither is an object, so the callers below return an
// empty set and a poll simply tries again while the server is starting.
json Get(int port, const std::string& path) {
  auto answer =
      http::Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + path,
                                       .timeout = std::chrono::seconds(5)});
  if (!answer || answer->status != 200) return json();
  return json::parse(answer->body, nullptr, false);
}

std::set<std::string> RuleGroups(int port) {
  std::set<std::string> names;
  json rules = Get(port, "/api/v1/rules");
  if (!rules.is_object()) return names;
  // A missing "data" or "groups" reads as null and loops zero times, so an incomplete answer also
  // gives an empty set.
  for (const json& group : rules["data"]["groups"]) names.insert(group.value("name", ""));
  return names;
}

// The scrape URLs of the active targets.
std::set<std::string> ScrapeUrls(int port) {
  std::set<std::string> urls;
  json targets = Get(port, "/api/v1/targets");
  if (!targets.is_object()) return urls;
  for (const json& target : targets["data"]["activeTargets"]) {
    urls.insert(target.value("scrapeUrl", ""));
  }
  return urls;
}

// Polls every 100 ms for about 30 seconds and returns at the first success. The check after the
// loop gives a condition that came true during the last sleep one more chance. A condition that
// calls Get can overrun the deadline by that request's timeout of 5 seconds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(PrometheusServerTest, LoadsTheRenderedFilesAndAppliesAChangeOnSighup) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("prometheus", "prometheus"));
  test_support::TempDir dir("prometheus-server");
  const std::string root = dir.path().string();
  // The quotes in the instance name check that the rendered text stays loadable when a name needs
  // escaping. The trailing slash of the orchestrator's URL must not show up doubled in the scrape
  // URL expected below.
  auto files = NewTopologyFiles(OneInstanceTopology("127.0.0.2", "web \"1\""), kGroup,
                                "https://orchestrator.test:8443/api/", "127.0.0.1");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_TRUE(RenderMainConfig(root, files->config).has_value());
  ASSERT_TRUE(RenderRules(root, kInstanceRulesFile, files->instanceRules).has_value());
  ASSERT_TRUE(
      RenderRules(root, kServiceRulesFile, NewServiceRules(ServicesOf({kServiceWeb, kServiceDb})))
          .has_value());
  MoveSidecarToLoopback(root + "/prometheus.yml");

  auto port = host_peers::FreePort();
  ASSERT_TRUE(port.has_value());
  // Started only once all three files are in place. Its data and log go under the temporary
  // directory, and the log is printed when an expectation on the groups fails.
  auto server = host_peers::ListeningPeer::Start(
      {"/usr/bin/prometheus", "--config.file=" + root + "/prometheus.yml",
       "--storage.tsdb.path=" + root + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(*port)},
      root + "/prometheus.log", *port);
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // Compared as a whole set, so a rule file that was not loaded and a group too many both fail,
  // not just a missing name.
  const std::set<std::string> loaded = {kOnePool, "loadBalancer", kServiceWeb, kServiceDb};
  EXPECT_TRUE(Eventually([&] { return RuleGroups(*port) == loaded; }))
      << ReadFile(root + "/prometheus.log");
  // The orchestrator is scraped over its own scheme, at its path.
  const std::string orchestrator = "https://orchestrator.test:8443/api/environments/metrics?" +
                                   std::string("environmentGroupUuid=") + kGroup;
  // Looks for one member only, because the configuration has other scrape targets as well.
  EXPECT_TRUE(Eventually([&] { return ScrapeUrls(*port).contains(orchestrator); }));

  // Dropping kServiceDb alters the rendered text, so the rendering must report true, the flag on
  // which the client bases its reload.
  auto changed = RenderRules(root, kServiceRulesFile, NewServiceRules(ServicesOf({kServiceWeb})));
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  (*server)->Signal(SIGHUP);
  // The signal returns before the reload is done, hence the polling. Until then the server still
  // reports kServiceDb, so the old state cannot satisfy this set: four groups have to become
  // three, with those of the untouched instance rules still there.
  const std::set<std::string> reloaded = {kOnePool, "loadBalancer", kServiceWeb};
  EXPECT_TRUE(Eventually([&] { return RuleGroups(*port) == reloaded; }))
      << ReadFile(root + "/prometheus.log");
}

}  // namespace
}  // namespace kestovan::prometheus
