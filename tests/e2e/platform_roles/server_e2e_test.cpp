// The worker binary in the server role against the fake orchestrator, which also serves the
// certificate authority's directory: start-up with its two certificate clients, the five
// streams and the stop. The handlers are covered by internal/workers/serverworker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/process/child_process.hpp"
#include "tests/support/e2e/harness.hpp"
#include "tests/support/acme_peers/acme_peers.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

TEST(ServerE2E, StartsFollowsItsFiveStreamsAndStops) {
  auto started = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  fake::FakeOrchestrator& orchestrator = **started;
  const std::string directory = test_support::ScriptAcmeDirectory(orchestrator);
  fake::Stream init = orchestrator.AddStream("/environments/subscribe");
  std::vector<fake::Stream> others;
  for (const char* path :
       {"/environments/topology/subscribe", "/services/all/subscribe",
        "/environments/certbot/subscribe", "/environments/monitoring/subscribe"}) {
    others.push_back(orchestrator.AddStream(path));
  }
  TempDir dir;
  startup::ChildProcess worker(
      WORKER_BINARY,
      {"--role=server", "--api-orchestrator=" + orchestrator.Url(),
       "--api-url=" + orchestrator.Url(), std::string("--environment-group-uuid=") + kGroup},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
       "KESTOVAN_DATA_DIR=" + (dir / "data").string(), "KESTOVAN_ACME_DIRECTORY_URL=" + directory,
       "IGNORE_RUN_SPIRE_SERVER=1", "IGNORE_RUN_SPIRE_AGENT=1", "IGNORE_WIREGUARD=1",
       "WIREGUARD_PUBLIC_KEY=server-public-key", "SPIRE_TRUST_DOMAIN=example.org"});
  ASSERT_TRUE(init.WaitForConnections(1));
  for (auto& stream : others) ASSERT_TRUE(stream.WaitForConnections(1));

  worker.Signal(SIGTERM);
  startup::ChildResult result = worker.Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("[ServerWorker] Not in this build: "));
  EXPECT_THAT(result.err, HasSubstr("Stopping server worker"));
}

}  // namespace
}  // namespace kestovan::e2e
