/*
 * Runs the monitoring worker against a real rules file in a temporary directory, with an executor
 * that records reload commands instead of running them. Messages go straight into the stream
 * handler, so no stream is opened. Since a reload follows only a changed file, the number of
 * recorded commands tells how many renders changed it. Holding a reload freezes the render task at
 * a known point, which lets the tests queue messages or call Stop while a render is in progress.
 */
#include "internal/workers/monitoringworker/monitoring_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/promtool/promtool_for_test.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::monitoringworker {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;
namespace fs = std::filesystem;

// kGroupA sorts before kGroupB as text, so tests that list B first can tell message order from
// sorted order.
constexpr std::string_view kGroupA = "0b5e4c1a-7f3d-4e2b-9a61-3c8d2f4e5a6b";
constexpr std::string_view kGroupB = "9f8e7d6c-5b4a-4321-8fed-cba987654321";

// Records each reload; may fail it, throw from it, or hold it until released.
class CountingExecutor final : public CommandExecutor {
 public:
  std::optional<std::string> failWith;  // the error output of a failing reload
  bool throwOnFirstCall = false;

  roleworker::CommandOutput ExecuteCommand(std::string_view commandLine) override {
    std::unique_lock lock(mu_);
    // Recorded and announced before the wait, so that WaitForCalls can see a reload that is still
    // held.
    lines_.emplace_back(commandLine);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    // The size is 1 only during the first call, so later reloads succeed.
    if (throwOnFirstCall && lines_.size() == 1) throw std::runtime_error("executor broke");
    if (failWith) return {Error("exit status 2"), std::string(), *failWith};
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // From now on reloads wait inside ExecuteCommand until Release().
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a reload that never comes fails the test
  // rather than hanging it.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool held_ = false;               // guarded by mu_
};

// Builds one list entry. The handler reads only runningServerInstance, so its id and status decide
// whether the group counts; an empty id or a status other than "DONE" leaves it out.
json Entry(std::string_view group, std::string status, std::string id = "job") {
  return {
      {"environmentGroupUuid", group},
      {"runningServerInstance", {{"id", id}, {"status", status}, {"environmentGroupUuid", group}}},
      {"stoppedServerInstance", json::object()},
      {"jwt", "entry-jwt"}};
}

std::string Message(std::vector<json> entries) {
  return json{{"environmentGroupServers", entries}}.dump();
}

using test_support::ReadFile;

class MonitoringTest : public ::testing::Test {
 protected:
  MonitoringTest() {
    rules_ = dir_ / "alert-rules.yml";
    executor_ = std::make_shared<CountingExecutor>();
    worker_.emplace(Settings{rules_.string(), "reload-prometheus", "secret"}, executor_,
                    orchestrator::SSEClient{}, jobs_);
  }
  // Ends the worker and its tasks before the fixture's other members, which those tasks use, are
  // destroyed.
  ~MonitoringTest() override { worker_.reset(); }

  // Delivers the messages one by one, each rendered before the next.
  void Deliver(const std::vector<std::string>& messages) {
    for (const auto& message : messages) {
      worker_->handleMonitoringMessage(message);
      // Without this wait a later message could replace one not yet rendered, and the reload
      // counts would vary from run to run.
      worker_->WaitUntilRendered();
    }
  }

  std::vector<std::string> GroupNames() {
    std::vector<std::string> names;
    YAML::Node groups = YAML::LoadFile(rules_.string())["groups"];
    for (const auto& group : groups) names.push_back(group["name"].as<std::string>());
    return names;
  }

  test_support::LogCapture logs_;
  jobmanager::Manager jobs_;
  test_support::TempDir dir_{"kestovan-monitoring"};
  fs::path rules_;
  std::shared_ptr<CountingExecutor> executor_;
  std::optional<Worker> worker_;
};

// Of four entries, the pending one and the one with an empty id are left out. The two groups that
// remain have five rules each, which gives the 10 that promtool counts.
TEST_F(MonitoringTest, DoneGroupsBecomeRuleGroupsInMessageOrder) {
  KESTOVAN_REQUIRE_PROMTOOL();
  Deliver({Message({Entry(kGroupB, "DONE"), Entry("1111-2222", "PENDING"), Entry(kGroupA, "DONE"),
                    Entry("3333", "DONE", "")})});
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupB, kGroupA));
  EXPECT_THAT(executor_->lines(), ElementsAre("reload-prometheus"));
  EXPECT_TRUE(logs_.Contains("[SSE] Received running group environments: " + std::string(kGroupB)));
  EXPECT_TRUE(logs_.Contains("[MONITORING] -- Compile Template global-monitoring-rules.yml"));
  EXPECT_TRUE(
      logs_.Contains("[MONITORING] -- Alert rules has changed => call 'reload-prometheus'"));

  std::string content = ReadFile(rules_);
  // The exact start and end pin the template's whitespace, which parsing the YAML would not show.
  EXPECT_TRUE(content.starts_with("\ngroups:\n  - name: "));
  EXPECT_TRUE(content.ends_with("\"90%\"\n"));
  EXPECT_FALSE(content.ends_with("\n\n"));
  auto checked = PromtoolCheckRules(rules_.string());
  EXPECT_TRUE(checked.ok) << checked.output;
  EXPECT_THAT(checked.output, ::testing::HasSubstr("SUCCESS: 10 rules found"));
}

TEST_F(MonitoringTest, EachGroupHasItsFiveRules) {
  Deliver({Message({Entry(kGroupA, "DONE")})});
  YAML::Node rules = YAML::LoadFile(rules_.string())["groups"][0]["rules"];
  struct Want {
    std::string alert, duration, problem, value;
  };
  const Want want[] = {
      {"EnvironmentGroupServerDown", "5m", "EnvironmentGroupServerDown", ""},
      {"InstanceHighCpu", "15m", "highCpu", ""},
      {"InstanceHighMemory", "15m", "highMemory", ""},
      {"InstanceHighDiskUsage80%", "5m", "diskUsage", "80%"},
      {"InstanceHighDiskUsage90%", "5m", "diskUsage", "90%"},
  };
  ASSERT_EQ(rules.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    YAML::Node rule = rules[i];
    EXPECT_EQ(rule["alert"].as<std::string>(), want[i].alert);
    EXPECT_EQ(rule["for"].as<std::string>(), want[i].duration);
    YAML::Node labels = rule["labels"];
    EXPECT_EQ(labels["type"].as<std::string>(), "EnvironmentGroupServer");
    EXPECT_EQ(labels["environmentGroupUuid"].as<std::string>(), kGroupA);
    EXPECT_EQ(labels["notification"].as<std::string>(), "kestovan_environment_group_server");
    EXPECT_EQ(labels["problem"].as<std::string>(), want[i].problem);
    // Only the disk rules have a value label; for the others a missing label is read as an empty
    // text.
    EXPECT_EQ(labels["value"] ? labels["value"].as<std::string>() : "", want[i].value);
    std::string expr = rule["expr"].as<std::string>();
    EXPECT_NE(expr.find("environment_group_uuid=\"" + std::string(kGroupA) + "\""),
              std::string::npos)
        << expr;
    // The first rule, on the server being down, is not held to the instance matcher that the other
    // four must have.
    if (i > 0) {
      EXPECT_NE(expr.find("job=\"instances\",instance=\"172.24.0.1:9888\""), std::string::npos);
    }
  }
  std::string content = ReadFile(rules_);
  for (std::string_view comment : {"      # CPU\n", "      # MEMORY\n", "      # DISK\n"}) {
    EXPECT_NE(content.find(comment), std::string::npos) << comment;
  }
}

TEST_F(MonitoringTest, TheSameListAgainWritesNothingAndDoesNotReload) {
  std::string message = Message({Entry(kGroupA, "DONE")});
  // Renders on the test's own thread, so the file and its first reload are in place before its
  // write time is taken.
  worker_->handleUpdateAlertRules({std::string(kGroupA)});
  auto written = fs::last_write_time(rules_);
  Deliver({message, message});
  EXPECT_EQ(executor_->lines().size(), 1u);  // the first render's reload only
  EXPECT_EQ(fs::last_write_time(rules_), written);
}

// An empty list is a valid state: the group's rules must go, and the bare header must still pass
// promtool. The first render writes the group and the second removes it, so the content changes
// twice and two reloads are recorded.
TEST_F(MonitoringTest, NoRunningGroupLeavesOnlyTheHeader) {
  KESTOVAN_REQUIRE_PROMTOOL();
  worker_->handleUpdateAlertRules({std::string(kGroupA)});
  Deliver({Message({Entry(kGroupA, "PENDING")})});
  EXPECT_EQ(ReadFile(rules_), "\ngroups:\n");
  EXPECT_EQ(executor_->lines().size(), 2u);
  auto checked = PromtoolCheckRules(rules_.string());
  EXPECT_TRUE(checked.ok) << checked.output;
}

TEST_F(MonitoringTest, OnlyUuidFormGroupsAreWrittenEachOnce) {
  KESTOVAN_REQUIRE_PROMTOOL();
  // The quote and brace would close a PromQL label matcher and add an expression of their own if
  // the text reached the template.
  const std::string injected = "x\"} or vector(1) #";
  Deliver({Message({Entry(kGroupA, "DONE"), Entry(injected, "DONE"), Entry(kGroupB, "DONE"),
                    Entry(kGroupA, "DONE"), Entry("ABCDEF-0123", "DONE")})});
  // "ABCDEF-0123" is kept: the check is on the characters used, with upper case and a short length
  // accepted. The second kGroupA is dropped, so the first one's place counts.
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupA, kGroupB, "ABCDEF-0123"));
  EXPECT_TRUE(
      logs_.Contains(R"([SSE] Skipping environment group "x\"} or vector(1) #": not a uuid)"));
  EXPECT_TRUE(logs_.Contains("[SSE] Skipping environment group " + std::string(kGroupA) +
                             ": listed twice"));
  auto checked = PromtoolCheckRules(rules_.string());
  EXPECT_TRUE(checked.ok) << checked.output;
}

// A slow reload must not let messages pile up: each replaces the one waiting, and Stop waits
// for the render in progress only.
TEST_F(MonitoringTest, OnlyTheNewestWaitingListRendersAndStopWaitsForTheRenderInProgress) {
  // The first render stops inside its reload, after writing the file, and every message sent
  // meanwhile has to wait.
  executor_->Hold();
  worker_->handleMonitoringMessage(Message({Entry(kGroupA, "DONE")}));
  ASSERT_TRUE(executor_->WaitForCalls(1));
  // Even turns send B and odd ones A, so the last of the 50 lists only A. The message after the
  // loop lists B and then A, which makes it recognisable as the newest.
  for (int i = 0; i < 50; ++i) {
    worker_->handleMonitoringMessage(Message({Entry(i % 2 ? kGroupA : kGroupB, "DONE")}));
  }
  worker_->handleMonitoringMessage(Message({Entry(kGroupB, "DONE"), Entry(kGroupA, "DONE")}));
  executor_->Release();
  worker_->WaitUntilRendered();
  EXPECT_EQ(executor_->lines().size(), 2u);  // the first list and the newest one
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupB, kGroupA));

  // The next list, A alone, differs from the B and A now on disk, so its render reaches the
  // reload, the third call.
  executor_->Hold();
  worker_->handleMonitoringMessage(Message({Entry(kGroupA, "DONE")}));
  ASSERT_TRUE(executor_->WaitForCalls(3));
  worker_->handleMonitoringMessage(Message({Entry(kGroupB, "DONE")}));
  // Stop blocks until the held render ends, so it needs a thread of its own while this one
  // releases the reload.
  std::thread stopper([this] { worker_->Stop(); });
  // Releasing before Stop has begun would let the render task pick up the waiting list.
  ASSERT_TRUE(logs_.WaitFor("Stopping monitoring worker"));
  executor_->Release();
  stopper.join();
  worker_->WaitUntilRendered();
  EXPECT_EQ(executor_->lines().size(), 3u);  // the waiting list was dropped at Stop
  // A was written before its reload was held; B was the list still waiting.
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupA));
  // A render holds no job key: the waiting line counts only those.
  EXPECT_FALSE(logs_.Contains("in-progress job(s)"));
}

// The exception leaves renderPending while its lock is released, so this covers the cleanup that
// takes the lock again and drops rendering_. If the flag stayed up, Deliver would never return.
TEST_F(MonitoringTest, ARenderThatThrowsDoesNotKeepLaterListsFromRendering) {
  executor_->throwOnFirstCall = true;
  Deliver({Message({Entry(kGroupA, "DONE")})});
  // Waits for the line, since the failure is logged after renderPending has unwound and Deliver
  // may return before that.
  EXPECT_TRUE(logs_.WaitFor("Task alert rules failed: executor broke"));
  Deliver({Message({Entry(kGroupB, "DONE")})});
  EXPECT_EQ(executor_->lines().size(), 2u);
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupB));
  worker_->Stop();  // returns: nothing is left counted
}

// The file is written before the reload runs, so a failing command must leave the new rules on
// disk and show its error output in the log.
TEST_F(MonitoringTest, AFailedReloadIsLoggedAndTheFileStays) {
  executor_->failWith = "connection refused";
  Deliver({Message({Entry(kGroupA, "DONE")})});
  EXPECT_TRUE(logs_.Contains(
      "[MONITORING] Error reloading alert rules: exit status 2: connection refused"));
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupA));
}

TEST_F(MonitoringTest, AnUnwritableFileIsLoggedWithoutReload) {
  // An empty path can't be written. emplace destroys the fixture's worker before it builds this
  // one in its place.
  worker_.emplace(Settings{"", "reload-prometheus", "secret"}, executor_, orchestrator::SSEClient{},
                  jobs_);
  Deliver({Message({Entry(kGroupA, "DONE")})});
  EXPECT_TRUE(logs_.Contains("[MONITORING] Error Compile Template: "));
  EXPECT_TRUE(executor_->lines().empty());
}

// The servers field holds an object where a list is expected, so decoding fails and nothing is
// queued. The token inside the message must not appear in the log of that failure.
TEST_F(MonitoringTest, AnUndecodableMessageLeavesTheFileAlone) {
  worker_->handleUpdateAlertRules({std::string(kGroupA)});
  Deliver({R"({"environmentGroupServers":{"jwt":"entry-jwt"}})"});
  EXPECT_TRUE(logs_.Contains("[SSE] Failed to unmarshal event: "));
  EXPECT_FALSE(logs_.Contains("entry-jwt"));
  EXPECT_THAT(GroupNames(), ElementsAre(kGroupA));
  // The one reload comes from the direct render at the start of the test.
  EXPECT_EQ(executor_->lines().size(), 1u);
}

}  // namespace
}  // namespace kestovan::monitoringworker
