// tests/support/monitoring/monitoring_engine_test.hpp
//
// Tests only: the fixture of the monitoring components on the real engine. On top of the engine
// fixture (a data directory of its own, the test registry as the platform registry, names
// unique to the run) it points every component image (MIMIR, ALERTMANAGER, PROMETHEUS,
// VICTORIALOGS, VECTOR) at the stub "component:1" (tests/support/stub-images/component: it takes
// any arguments, stays up, and prints "SIGHUP" for each SIGHUP), gives the
// sidecars a SPIRE socket directory, and makes the environment group and instance uuids of the
// run, whose first segment is the run's token (so the run's clean-up removes the components and
// their sidecars). Signals are read back from the engine's event log (Hangups) and from what
// the stub printed (StubHangups).
//
// A component's sidecar publishes its fixed mesh port on the host (7090 for the metrics store,
// 7093 for the alert manager...), so two tests that run a component at once collide: a test
// that runs a component with its row of the services table takes the ctest lock
// "monitoring-host-ports" (RESOURCE_LOCK, or LOCKED_TESTS for the engine tests of a program);
// a recipe test may give its row a free port instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/docker/container/client.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::monitoring::testing {

inline constexpr const char* kComponentImageKinds[] = {"MIMIR", "ALERTMANAGER", "PROMETHEUS",
                                                       "VICTORIALOGS", "VECTOR"};

class MonitoringEngineTest : public docker::testing::EngineCoreTest {
 protected:
  void SetUp() override {
    EngineCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KeepImage(registry_.marketplace + "/component:1");
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(root_ / "spire");
    setenv("SPIRE_AGENT_SOCKET_DIR", (root_ / "spire").c_str(), 1);
    for (const char* kind : kComponentImageKinds) {
      setenv(ImageVariable(kind).c_str(), "component", 1);
      setenv((ImageVariable(kind) + "_VERSION").c_str(), "1", 1);
    }
    unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    groupUuid_ = run_.token() + "-1111-4222-8333-444455556666";
    instanceUuid_ = run_.token() + "-7777-4888-8999-aaaabbbbcccc";
    docker_ = std::shared_ptr<docker::Client>(std::move(client_));
  }

  void TearDown() override {
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    for (const char* kind : kComponentImageKinds) {
      unsetenv(ImageVariable(kind).c_str());
      unsetenv((ImageVariable(kind) + "_VERSION").c_str());
    }
    EngineCoreTest::TearDown();
  }

  // The engine's id of container `name`, or "" when there is none.
  std::string Id(const std::string& name) const {
    auto inspected = Inspect(name);
    return inspected.is_null() ? "" : inspected.at("Id").get<std::string>();
  }
  bool Running(const std::string& name) const { return harness::ContainerRunning(name); }
  // Stops `name` as an operator would, outside the worker.
  void StopByHand(const std::string& name) const {
    ASSERT_EQ(harness::Docker({"stop", "-t", "1", name}).status, 0) << name;
  }
  // What the container reads at `path` (through its volumes), or "" when it cannot.
  std::string ReadInContainer(const std::string& name, const std::string& path) const {
    auto read = harness::Docker({"exec", name, "cat", path});
    return read.status == 0 ? read.out : "";
  }
  // The lines "SIGHUP" that the stub in container `name` printed.
  static int StubHangups(const std::string& name) {
    auto logs = harness::Docker({"logs", name});
    int count = 0;
    for (size_t at = 0; (at = logs.out.find("SIGHUP\n", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  // Polls StubHangups(name) until it reaches `count` or 10 s passed; the last count seen.
  static int WaitForStubHangups(const std::string& name, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int seen = StubHangups(name);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = StubHangups(name);
    }
    return seen;
  }
  // SIGHUPs the engine delivered to `name` since `since` (harness::EngineNow()).
  static int Hangups(const std::string& name, const std::string& since) {
    return harness::Hangups(name, since);
  }

  // The recipe's life cycle of component `name`, driven by `run(second)`, one run of the
  // component with its first (false) or second (true) inputs, which differ in a rendered file:
  // the first run creates the component and its sidecar; the same inputs again signal and
  // re-create nothing; the second inputs are one SIGHUP of the same container; after a stop by
  // hand the next run re-creates it without a signal.
  void ExpectReloadCycle(const std::string& name, const std::function<void(bool second)>& run) {
    const std::string sidecar = name + "-side-task-envoy-proxy";
    run(false);
    ASSERT_TRUE(Running(name));
    EXPECT_TRUE(Running(sidecar));
    const std::string first = Id(name);
    const std::string firstSidecar = Id(sidecar);

    std::string since = harness::EngineNow();
    run(false);
    EXPECT_EQ(Hangups(name, since), 0) << "unchanged inputs";
    EXPECT_EQ(Id(name), first);
    EXPECT_EQ(Id(sidecar), firstSidecar);

    since = harness::EngineNow();
    run(true);
    EXPECT_EQ(Hangups(name, since), 1) << "changed inputs";
    EXPECT_EQ(WaitForStubHangups(name, 1), 1);
    EXPECT_EQ(Id(name), first);

    StopByHand(name);
    since = harness::EngineNow();
    run(true);
    EXPECT_TRUE(Running(name)) << "stopped by hand";
    EXPECT_NE(Id(name), first);
    EXPECT_EQ(Hangups(name, since), 0);
  }

  std::string groupUuid_;
  std::string instanceUuid_;
  std::shared_ptr<docker::Client> docker_;  // the fixture's client, shared with the components

 private:
  static std::string ImageVariable(const char* kind) {
    return std::string("KESTOVAN_DOCKER_") + kind + "_IMAGE";
  }
};

}  // namespace kestovan::monitoring::testing
