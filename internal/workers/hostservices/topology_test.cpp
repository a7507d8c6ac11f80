/*
 * Drives HandleTopologyMessage with one recorder that stands in for both the overlay and the
 * agent, so a single list of calls also shows their order. The one test goes through a normal
 * message, a message that finds the job key held, an overlay failure and an undecodable payload,
 * with the recorder and the captured log shared between the steps.
 */
#include "internal/workers/hostservices/topology.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::hostservices {
namespace {

struct Recording final : WireguardClient, SpireClient {
  std::string GetPublicKey() override { return ""; }
  Result<> Run(const std::string& role, const openapi::GetTopologyResponse&) override {
    calls.push_back("overlay " + role);
    if (overlayFails) return Failf("wg-quick failed");
    return {};
  }
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse&) override {
    calls.push_back("agent");
    return {};
  }
  Result<> RunAgent(bool) override { return {}; }

  bool overlayFails = false;
  std::vector<std::string> calls;
};

constexpr char kTopology[] = R"({"instances": []})";

TEST(TopologyMessage, OverlayThenAgentUnderTheTopologyKey) {
  jobmanager::Manager jobs;
  Recording clients;
  HandleTopologyMessage(jobs, clients, clients, "lb", kTopology);
  EXPECT_EQ(clients.calls, (std::vector<std::string>{"overlay lb", "agent"}));
  EXPECT_EQ(jobs.Count(), 0u);

  test_support::LogCapture logs;
  clients.calls.clear();
  {
    // Held until the inner block closes: the call below finds the key taken and records nothing,
    // and the calls after the block need it released.
    jobmanager::JobKey busy(jobs, "topology");
    HandleTopologyMessage(jobs, clients, clients, "lb", kTopology);
  }
  EXPECT_TRUE(logs.Contains("[TOPOLOGY] Topology is already in progress"));
  clients.overlayFails = true;
  HandleTopologyMessage(jobs, clients, clients, "instance", kTopology);
  HandleTopologyMessage(jobs, clients, clients, "instance", R"({"instances": 3})");
  // One entry accounts for three messages: the dropped and the undecodable one record nothing, and
  // the failed overlay run ends before the agent.
  EXPECT_EQ(clients.calls, (std::vector<std::string>{"overlay instance"}));
  EXPECT_TRUE(logs.Contains("[TOPOLOGY] Error running wireguard: wg-quick failed"));
  EXPECT_TRUE(logs.Contains("[SSE] Failed to unmarshal event: "));
}

}  // namespace
}  // namespace kestovan::hostservices
