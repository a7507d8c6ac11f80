// The monitoring run with recording components and a recording orchestrator: what each
// component is given, that the five run at once, the cases that run nothing, and what is never
// logged. Its reports and the subscription's end through the real facade and streams are in
// server_worker_test.cpp.
#include "internal/workers/serverworker/monitoring_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/call_log/call_log.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/server_role/server_role.hpp"

namespace kestovan::serverworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The five components and the secret client, recording "<component> <arguments>". A component
// named in `failing` fails; with `meet` set, each component waits (up to a bound) until all five
// have been called, so a run that called them one after another would fail them all.
class RecordingStack final : public S3Client,
                             public MimirClient,
                             public PrometheusClient,
                             public AlertmanagerClient,
                             public VictoriaLogsClient,
                             public VectorClient {
 public:
  // Matches the recorded names: "s3", "store", "prometheus", "alertmanager" and "vector". Naming
  // "store" fails the metrics store and the log store together.
  std::set<std::string> failing;
  bool meet = false;
  test_support::CallLog calls;

  Result<S3Endpoint> GetS3Info(const Context&, const std::string& workspaceUuid,
                               const S3Endpoint& s3Endpoint) override {
    // Recorded before the failure check, so a failing lookup still counts as a call.
    calls.Add("s3 " + workspaceUuid + " " + s3Endpoint.SecretAccessKeyUuid);
    if (failing.contains("s3")) return Failf("secret store down");
    S3Endpoint completed = s3Endpoint;
    // A value that is absent from the delivered settings: finding it in a component's arguments
    // proves that the component got the completed copy.
    completed.SecretAccessKey = "clear-secret-key";
    return completed;
  }
  // This one override implements both the MimirClient and the VictoriaLogsClient Run, because
  // their signatures are identical.
  Result<> Run(const S3Endpoint& s3, int32_t days, const std::string& size,
               const std::string& lbServiceId, bool isFirstCall) override {
    // The metrics store and the log store share this signature; the calls tell them apart by
    // their count only, so both record under one name.
    return component("store", fmt::format("{} {} {} {} {}", s3.SecretAccessKey, days, size,
                                          lbServiceId, isFirstCall));
  }
  Result<> Run(const openapi::GetTopologyResponse& topology,
               const std::string& lbServiceId) override {
    // Only the number of instances is recorded, which is enough to tell a kept topology from an
    // empty one.
    return component("prometheus", fmt::format("{} {}", topology.Instances.size(), lbServiceId));
  }
  // Records nothing, as the run under test does not use it.
  Result<> RunServicesAlert(const openapi::ListAllServicesResponse&) override { return {}; }
  Result<> Run(const std::string& monitoringToken, const std::string& lbServiceId) override {
    return component("alertmanager", monitoringToken + " " + lbServiceId);
  }
  Result<> RunVectorServer(const S3Endpoint& s3, bool isFirstCall) override {
    return component("vector", fmt::format("{} {}", s3.SecretAccessKey, isFirstCall));
  }

 private:
  // Common path of the five components: record, meet the others if asked, then fail if named in
  // `failing`.
  Result<> component(const std::string& name, const std::string& arguments) {
    // Comes before the wait, so the call is in the log even when the meeting times out.
    calls.Add(name + " " + arguments);
    if (meet) {
      std::unique_lock lock(mu_);
      ++entered_;
      met_.notify_all();
      // Waiting releases the mutex, which lets the next component count itself in. The fifth
      // arrival makes the condition true and frees all of them; in a sequential run the first
      // would wait 10 seconds with the count at 1 and then fail.
      if (!met_.wait_for(lock, 10s, [&] { return entered_ >= 5; })) {
        return Failf("{} ran alone", name);
      }
    }
    if (failing.contains(name)) return Failf("{} broke", name);
    return {};
  }

  std::mutex mu_;
  std::condition_variable met_;
  // Not reset between runs, so the meeting works for one run per object: a second would find the
  // count already at 5.
  int entered_ = 0;  // guarded by mu_
};

// Mimir and VictoriaLogs as two objects, so that a failing one is told from the other.
class NamedStore final : public MimirClient, public VictoriaLogsClient {
 public:
  // The log is held by reference so that two stores can write to the same one; it must outlive
  // them.
  NamedStore(test_support::CallLog& calls, std::string name, bool fails)
      : calls_(calls), name_(std::move(name)), fails_(fails) {}
  Result<> Run(const S3Endpoint&, int32_t, const std::string&, const std::string&,
               bool isFirstCall) override {
    // Recorded before the failure, so a failing store still shows that it was called.
    calls_.Add(fmt::format("{} {}", name_, isFirstCall));
    if (fails_) return Failf("{} broke", name_);
    return {};
  }

 private:
  test_support::CallLog& calls_;
  const std::string name_;
  const bool fails_;
};

// Keeps the monitoring reports for inspection; the other two reports only succeed, as the run does
// not send them.
class RecordingReports final : public OrchestratorClient {
 public:
  Result<> UpdateDnsCertbotJob(const Context&,
                               const openapi::UpdateDnsCertbotJobRequest&) override {
    return {};
  }
  Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest&,
      const orchestrator::EnvironmentServerInfo&) override {
    return {};
  }
  Result<> UpdateMonitoringJobStatus(
      const openapi::UpdateMonitoringStatusRequest& request) override {
    // Needs no lock: the handler reports from its own thread, after the component threads have
    // been joined.
    reports.push_back(request);
    return {};
  }
  std::vector<openapi::UpdateMonitoringStatusRequest> reports;
};

std::string RunMessage(const std::string& endpointUrl) {
  return server_role::MonitoringRunPayload("group-1", endpointUrl);
}

// `payload` with a retention in days that is no number, so that it does not decode.
std::string Undecodable(std::string payload) {
  // Must match the payload's text exactly. If it is not found, replace gets npos as its position
  // and throws std::out_of_range, so a changed payload breaks the test visibly.
  const std::string days = "\"monitoringRetentionDays\":30";
  payload.replace(payload.find(days), days.size(), "\"monitoringRetentionDays\":\"thirty\"");
  return payload;
}

class MonitoringRunTest : public ::testing::Test {
 protected:
  // Built on first use so that a test can point mimir_ and victoriaLogs_ elsewhere beforehand. The
  // references are bound at that moment; changing the pointers later has no effect.
  MonitoringRun& Run() {
    if (!run_) {
      run_.emplace(MonitoringClients{.s3 = stack_,
                                     .mimir = *mimir_,
                                     .prometheus = stack_,
                                     .alertmanager = stack_,
                                     .victoriaLogs = *victoriaLogs_,
                                     .vector = stack_},
                   reports_, jobs_, [this] { ++stopped_; });
    }
    return *run_;
  }

  RecordingStack stack_;
  // Both stores default to the shared stack; a test replaces them when it must tell one from the
  // other.
  MimirClient* mimir_ = &stack_;
  VictoriaLogsClient* victoriaLogs_ = &stack_;
  RecordingReports reports_;
  jobmanager::Manager jobs_;
  int stopped_ = 0;
  // Declared last and so destroyed first, while the stack, reports and job manager it refers to
  // still exist.
  std::optional<MonitoringRun> run_;
};

TEST_F(MonitoringRunTest, TheFiveComponentsRunAtOnceWithTheCompletedStorageAndTheLastTopology) {
  // Makes the components wait for each other, so the success report checked below is possible only
  // if all five overlapped.
  stack_.meet = true;
  openapi::GetTopologyResponse topology;
  // Two empty instances are enough: they show up as the 2 in "prometheus 2 load-balancer".
  topology.Instances.resize(2);
  Run().KeepTopology(topology);
  test_support::LogCapture log;
  Run().handleMonitoringInitMessage(RunMessage("https://s3.example.com"), true);

  const std::vector<std::string> calls = stack_.calls.All();
  // Guards the index and the begin() + 1 below, which would be invalid on an empty list.
  ASSERT_FALSE(calls.empty());
  // The lookup has a fixed place at the front, because no component starts before the settings are
  // complete.
  EXPECT_EQ(calls[0], "s3 ws-1 secret-uuid");
  // The order is left open since the components record from different threads. The "store" line is
  // expected twice, once for the metrics store and once for the log store.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              UnorderedElementsAre("store clear-secret-key 30 5GB load-balancer true",
                                   "store clear-secret-key 30 5GB load-balancer true",
                                   "prometheus 2 load-balancer",
                                   "alertmanager monitoring-token-value load-balancer",
                                   "vector clear-secret-key true"));
  // Fatal on a mismatch, because the next line takes the first report by reference.
  ASSERT_EQ(reports_.reports.size(), 1u);
  const auto& report = reports_.reports[0];
  EXPECT_EQ(report.Status, "DONE");
  EXPECT_TRUE(report.Success);
  EXPECT_EQ(report.Jwt, "monitoring-jwt");
  EXPECT_EQ(report.JobId, "mon-1");
  EXPECT_EQ(report.ParentJobId, "parent-mon");
  EXPECT_EQ(report.ParentJobName, "environment_group_run");
  EXPECT_EQ(report.EnvironmentGroupUuid, "group-1");
  EXPECT_TRUE(report.JobName.empty());
  EXPECT_TRUE(report.Error.empty());
  EXPECT_EQ(stopped_, 1);
  // The key is free again once the handler has returned, so a later run would not be refused.
  EXPECT_FALSE(jobs_.HasJob(kMonitoringRunKey));
  EXPECT_TRUE(
      log.Contains("[MONITORING] Job completed successfully, stopping monitoring listener"));
  // Neither the token nor the storage settings reach the log.
  EXPECT_FALSE(log.Contains("clear-secret-key"));
  for (const char* secret : server_role::kMonitoringSecrets) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

// Two components fail here, Mimir and the log aggregator, to show that each failure is logged
// under its own name and that neither keeps the other three from running.
TEST_F(MonitoringRunTest, AFailingComponentLetsTheOthersEndAndSendsNoReport) {
  test_support::CallLog calls;
  NamedStore mimir(calls, "mimir", true);
  NamedStore victoriaLogs(calls, "victorialogs", false);
  mimir_ = &mimir;
  victoriaLogs_ = &victoriaLogs;
  // Fails through the shared stack, while Mimir fails through its own object; the log store,
  // Prometheus and the alert manager succeed.
  stack_.failing = {"vector"};
  test_support::LogCapture log;
  Run().handleMonitoringInitMessage(RunMessage("https://s3.example.com"), true);

  EXPECT_THAT(calls.All(), UnorderedElementsAre("mimir true", "victorialogs true"));
  EXPECT_THAT(stack_.calls.All(), ::testing::Contains(HasSubstr("alertmanager")));
  EXPECT_THAT(stack_.calls.All(), ::testing::Contains(HasSubstr("prometheus")));
  EXPECT_TRUE(log.Contains("[MONITORING] Failed to run Mimir: mimir broke"));
  EXPECT_TRUE(log.Contains("[MONITORING] Failed to run VectorServer: vector broke"));
  EXPECT_TRUE(log.Contains("[MONITORING] Job mon-1 failed due to one or more errors"));
  EXPECT_THAT(reports_.reports, IsEmpty());
  // The subscription stays open, which is what allows another delivery to try again.
  EXPECT_EQ(stopped_, 0);
  EXPECT_FALSE(jobs_.HasJob(kMonitoringRunKey));
}

// Walks the handler's early returns. Each case must log its reason, start no component and leave
// the job key as it found it.
TEST_F(MonitoringRunTest, RunsThatStartNoComponent) {
  struct Case {
    const char* name;
    std::string line;
    // The test itself takes the key before the call, standing in for a run under way.
    bool keyHeld = false;
    bool s3Fails = false;
    std::string logged;
    // Expected calls in total, the secret lookup included. Only the failing lookup gets that far,
    // so it expects 1 and the others 0.
    size_t s3Calls = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"no endpoint", RunMessage(""), false, false,
            "[MONITORING] S3 endpoint is not set for job mon-1"},
           {"a run already going", RunMessage("https://s3.example.com"), true, false,
            "[MONITORING] Job monitoring run is already in progress"},
           {"no secret key", RunMessage("https://s3.example.com"), false, true,
            "[MONITORING] Failed to get S3 secrets: secret store down", 1},
           {"undecodable", Undecodable(RunMessage("https://s3.example.com")), false, false,
            "[MONITORING] Failed to unmarshal event: "},
       }) {
    SCOPED_TRACE(c.name);
    // New for each case, so the call count starts from zero and a failure set for one case does
    // not carry over.
    RecordingStack stack;
    if (c.s3Fails) stack.failing = {"s3"};
    // The same stack fills all six client places, so its log would show a call to any of them. The
    // reports and the job manager are shared across the cases.
    MonitoringRun run({stack, stack, stack, stack, stack, stack}, reports_, jobs_,
                      [this] { ++stopped_; });
    // Lives to the end of the iteration, so the key is still held when it is checked below and
    // free again for the next case.
    std::optional<jobmanager::JobKey> held;
    if (c.keyHeld) held.emplace(jobs_, kMonitoringRunKey);
    test_support::LogCapture log;
    run.handleMonitoringInitMessage(c.line, true);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Joined();
    // Matters especially for the undecodable line, where the failure message is made from a
    // payload that still holds the settings.
    for (const char* secret : server_role::kMonitoringSecrets) {
      EXPECT_FALSE(log.Contains(secret)) << secret;
    }
    EXPECT_EQ(stack.calls.All().size(), c.s3Calls);
    // With the key held beforehand, a refused run must not release it; in the other cases nothing
    // may remain held.
    EXPECT_EQ(jobs_.HasJob(kMonitoringRunKey), c.keyHeld) << "the key is left as it was";
  }
  // Checked after the loop because both counters add up over all the cases: one report or stop in
  // any of them would show here.
  EXPECT_THAT(reports_.reports, IsEmpty());
  EXPECT_EQ(stopped_, 0);
}

}  // namespace
}  // namespace kestovan::serverworker
