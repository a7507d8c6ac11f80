// The worker binary in the monitoring role against the fake orchestrator, with a temporary
// rules file and a reload command that counts its runs; every rendered file is checked with
// promtool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/e2e/harness.hpp"
#include "tests/support/process/child_process.hpp"
#include "tests/support/promtool/promtool_for_test.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using monitoringworker::PromtoolCheckRules;

constexpr std::string_view kGroupA = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kGroupB = "a0b1c2d3-e4f5-4678-9abc-def012345678";
constexpr std::string_view kGroupC = "deadbeef-0000-4000-8000-000000000001";

json Entry(std::string_view group, std::string status) {
  return {{"runningServerInstance",
           {{"id", "job-" + std::string(group.substr(0, 4))},
            {"status", status},
            {"environmentGroupUuid", group}}},
          {"stoppedServerInstance", json::object()},
          {"jwt", "entry-jwt"}};
}

std::vector<std::string> GroupNames(const fs::path& rules) {
  std::vector<std::string> names;
  for (const auto& group : YAML::LoadFile(rules.string())["groups"]) {
    names.push_back(group["name"].as<std::string>());
  }
  return names;
}

TEST(MonitoringE2E, RulesFollowTheDoneGroupsAndReloadOnlyOnChange) {
  KESTOVAN_REQUIRE_PROMTOOL();
  TempDir dir;
  fs::path rules = dir / "global-rules.yml";
  fs::path reloads = dir / "reloads";
  dir.Script("reload", "echo reloaded >> '" + reloads.string() + "'\n");
  auto reloadCount = [&] { return ReadLines(reloads).size(); };

  auto started = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& orchestrator = **started;
  fake::Stream stream = orchestrator.AddStream("/environments/list/subscribe");
  startup::ChildProcess worker(WORKER_BINARY,
                               {"--role=monitoring", "--api-orchestrator=" + orchestrator.Url()},
                               {"PATH=/usr/bin:/bin", "ORCHESTRATOR_JWT_SECRET=platform-secret",
                                "KESTOVAN_PROM_ALERT_RULES_FILE=" + rules.string(),
                                "KESTOVAN_PROM_RELOAD_COMMAND=" + (dir / "reload").string()});
  ASSERT_TRUE(stream.WaitForConnections(1));
  auto subscribed = WaitForRequest(orchestrator, "GET", "/environments/list/subscribe");
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_EQ(subscribed->target, "/environments/list/subscribe");
  EXPECT_EQ(subscribed->GetAll("x-jwt-token").size(), 1u);  // the token the worker signed

  // Two done groups and a pending one: two rule groups, in message order.
  std::string twoGroups = EnvironmentGroupServersLine(
      {Entry(kGroupB, "DONE"), Entry(kGroupC, "PENDING"), Entry(kGroupA, "DONE")});
  stream.Push(twoGroups);
  ASSERT_TRUE(WaitUntil([&] { return reloadCount() == 1; }));
  EXPECT_THAT(GroupNames(rules), ElementsAre(kGroupB, kGroupA));
  auto checked = PromtoolCheckRules(rules.string());
  EXPECT_TRUE(checked.ok) << checked.output;

  // The same list again, then an empty one. The repeated list renders without a reload, or is
  // replaced by the empty one before its turn; either way only the empty list reloads.
  stream.Push(twoGroups);
  stream.Push(EnvironmentGroupServersLine({Entry(kGroupA, "PENDING")}));
  ASSERT_TRUE(WaitUntil([&] { return reloadCount() == 2; }));
  EXPECT_EQ(ReadFile(rules), "\ngroups:\n");
  checked = PromtoolCheckRules(rules.string());
  EXPECT_TRUE(checked.ok) << checked.output;

  worker.Signal(SIGTERM);
  startup::ChildResult result = worker.Wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(reloadCount(), 2u);
  EXPECT_THAT(
      Occurrences(result.err, "[MONITORING] -- Compile Template global-monitoring-rules.yml"),
      AnyOf(2u, 3u));
  EXPECT_EQ(Occurrences(result.err, "[MONITORING] -- Alert rules has changed => call '" +
                                        (dir / "reload").string() + "'"),
            2u);
  EXPECT_EQ(Occurrences(result.err, "[SSE] Received running group environments: "), 4u);
  EXPECT_THAT(result.err, HasSubstr("Stopping monitoring worker"));
  EXPECT_THAT(result.err, Not(HasSubstr("entry-jwt")));
}

}  // namespace
}  // namespace kestovan::e2e
