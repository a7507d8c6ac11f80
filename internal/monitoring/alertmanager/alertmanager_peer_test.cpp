// The rendered file loaded by a real alert manager (Debian's prometheus-alertmanager on
// 127.0.0.1, the fake orchestrator standing in for the API server): an alert reaches both of
// its receivers with the percent-encoded token, and a new token written to the file is applied
// on SIGHUP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/monitoring/alertmanager/alertmanager_config.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/host_peers/listening_peer.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::alertmanager {
namespace {

using ::testing::IsSupersetOf;

// Runs an alert manager process against a fake API server. SetUp only prepares the server and a
// port: a test calls Render before StartAlertManager, because the process reads its configuration
// when it starts.
class AlertManagerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_PEER(
        host_peers::ProgramMissing("prometheus-alertmanager", "prometheus-alertmanager"));
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    api_ = std::move(*started);
    // The three paths NewConfig puts into the record, so that a webhook for any of the alert kinds
    // finds an answer.
    for (const char* path :
         {"/v1/instancePools/alerts", "/v1/services/alerts", "/v1/environments/alerts"}) {
      api_->Route("POST", path, fake::Reply::Json("{}"));
    }
    auto port = host_peers::FreePort();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  // Replaces the file in place. A running alert manager keeps its loaded configuration until it
  // gets SIGHUP.
  void Render(const std::string& token) {
    auto config = NewConfig(api_->Url(), token);
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE(WriteAlertManagerConfig(dir_.path().string(), *config));
  }

  void StartAlertManager() {
    // The storage directory lies beside the configuration in the temporary directory. The empty
    // cluster address below turns off the clustering of alert managers, so this one runs alone.
    std::filesystem::create_directories(dir_ / "data");
    auto peer = host_peers::ListeningPeer::Start(
        {"/usr/bin/prometheus-alertmanager",
         "--config.file=" + (dir_ / "alertmanager.yml").string(),
         "--storage.path=" + (dir_ / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--cluster.listen-address="},
        (dir_ / "alertmanager.log").string(), port_);
    ASSERT_TRUE(peer) << peer.error().message();
    alertManager_ = std::move(*peer);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // "serviceUuid" is one of the labels the configuration groups by. A new value therefore starts a
  // new group, which is sent at once instead of waiting for the one-minute group interval.
  void PostAlert(const std::string& notification, const std::string& serviceUuid) {
    // The API takes a list of alerts, hence the array around a single object.
    const nlohmann::json alerts = nlohmann::json::array({{{"labels",
                                                           {{"alertname", "ServiceDown"},
                                                            {"notification", notification},
                                                            {"serviceUuid", serviceUuid}}}}});
    // With "-f" curl exits non-zero on an HTTP error, so a refused alert shows in the status.
    const auto posted = harness::RunProgram({"curl", "-sS", "-f", "-X", "POST", "-H",
                                             "Content-Type: application/json", "-d", alerts.dump(),
                                             Url("/api/v2/alerts")});
    ASSERT_EQ(posted.status, 0) << posted.err;
  }

  // The request targets the API server received, waiting up to 20 s for at least `count`.
  std::set<std::string> Targets(size_t count) const {
    // The outcome of the wait is not looked at: after a timeout the caller's matcher shows which
    // targets are missing.
    api_->WaitForRequests(count, std::chrono::seconds(20));
    // A set, because the two webhooks of an alert can arrive in either order and a repeated
    // delivery must not matter.
    std::set<std::string> targets;
    for (const auto& request : api_->Requests()) targets.insert(request.target);
    return targets;
  }

  // The hash of the configuration the alert manager has loaded (its own metric), or "".
  std::string LoadedConfigHash() const {
    const auto metrics = harness::RunProgram({"curl", "-sS", "-f", Url("/metrics")});
    std::istringstream lines(metrics.out);
    for (std::string line; std::getline(lines, line);) {
      // The blank after the name keeps longer metric names out, and the help and type lines begin
      // with "#". The whole line is returned, which is enough to compare.
      if (line.starts_with("alertmanager_config_hash ")) return line;
    }
    return "";
  }

  // Polls until the loaded configuration's hash is no longer `old` (20 s at most).
  bool WaitForReload(const std::string& old) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string hash = LoadedConfigHash();
      // An empty hash means that the metric could not be read; without this test a failed fetch
      // would pass for a reload.
      if (!hash.empty() && hash != old) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Members are destroyed in reverse order: the alert manager goes before the API server it posts
  // to and before the directory that holds its files.
  test_support::TempDir dir_;
  std::unique_ptr<fake::FakeOrchestrator> api_;
  std::unique_ptr<host_peers::ListeningPeer> alertManager_;
  int port_ = 0;
};

TEST_F(AlertManagerPeerTest, AlertsReachBothReceiversAndANewTokenIsAppliedOnSighup) {
  Render("first token/1");
  StartAlertManager();
  PostAlert("kestovan_service", "service-1");
  EXPECT_THAT(Targets(2),
              IsSupersetOf({"/v1/services/alerts?token=first+token%2F1",
                            "/v1/services/alerts?token=first+token%2F1&sendAlert=true"}));

  // Has to be read before the signal: a hash taken afterwards could already be the new one, and
  // WaitForReload would then wait in vain.
  const std::string loaded = LoadedConfigHash();
  ASSERT_FALSE(loaded.empty());
  Render("second");
  alertManager_->Signal(SIGHUP);
  // Without this wait the next alert could still go out with the first token.
  ASSERT_TRUE(WaitForReload(loaded));
  PostAlert("kestovan_load_balancer", "lb-1");
  // Four requests: two from the first alert and two from this one. The recorded targets add up, so
  // the set still holds those with the first token.
  EXPECT_THAT(Targets(4), IsSupersetOf({"/v1/environments/alerts?token=second",
                                        "/v1/environments/alerts?token=second&sendAlert=true"}));
}

}  // namespace
}  // namespace kestovan::alertmanager
