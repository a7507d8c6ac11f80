/*
 * Checks the harness against the real engine, the configured registry and local programs. The
 * cleanup test gives one object per way of carrying the token, then shows that another run's
 * container survives. Tests that need a service end early through the KESTOVAN_REQUIRE macros,
 * before they create anything.
 */
#include "tests/support/engine/engine_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestovan::harness {
namespace {

bool ContainerExists(const std::string& name) {
  return Docker({"container", "inspect", name}).status == 0;
}

bool NetworkExists(const std::string& name) {
  return Docker({"network", "inspect", name}).status == 0;
}

TEST(EngineRunTest, CleanupRemovesWhatCarriesTheToken) {
  KESTOVAN_REQUIRE_ENGINE();
  KESTOVAN_REQUIRE_REGISTRY(registry);
  std::string image = registry.marketplace + "/base:1";
  ASSERT_EQ(Docker({"pull", "-q", image}).status, 0);

  EngineRun run;
  EXPECT_TRUE(std::string(run.token()).find_first_not_of("0123456789abcdef") == std::string::npos);
  std::string by_label = "harness-label-" + std::to_string(std::rand());
  // Carries the token in its name alone, without a label, so only the name filter can find it. The
  // network below reuses the name.
  std::string by_name = "0a1b2c3d-" + run.token() + "-4e5f6a7b";
  std::string by_service = "harness-service-" + std::to_string(std::rand());
  // Created but not started, so these also show that cleanup lists containers that are not
  // running.
  ASSERT_EQ(Docker({"create", "--name", by_label, "--label", run.Label(), image}).status, 0);
  ASSERT_EQ(Docker({"create", "--name", by_name, image}).status, 0);
  ASSERT_EQ(Docker({"create", "--name", by_service, "--label",
                    "io.kestovan.service-uuid=" + run.token(), image})
                .status,
            0);
  ASSERT_EQ(Docker({"network", "create", by_name}).status, 0);

  // Another run's objects stay.
  EngineRun other;
  // Differs from by_name only in the token, so a match on the fixed parts would remove it and fail
  // the last check. The destructor of `other` removes it later.
  std::string unrelated = "0a1b2c3d-" + other.token() + "-4e5f6a7b";
  ASSERT_EQ(Docker({"create", "--name", unrelated, image}).status, 0);

  run.Cleanup();
  EXPECT_FALSE(ContainerExists(by_label));
  EXPECT_FALSE(ContainerExists(by_name));
  EXPECT_FALSE(ContainerExists(by_service));
  EXPECT_FALSE(NetworkExists(by_name));
  EXPECT_TRUE(ContainerExists(unrelated));
}

TEST(RegistryTest, EnvironmentOverridesTheServicesFile) {
  KESTOVAN_REQUIRE_REGISTRY(from_file);
  setenv("KESTOVAN_TEST_REGISTRY_USER", "someone-else", 1);
  auto overridden = Registry();
  // Unset before the assertions, because a failing ASSERT returns at once and would leave the
  // override to later tests.
  unsetenv("KESTOVAN_TEST_REGISTRY_USER");
  ASSERT_TRUE(overridden) << overridden.error().message();
  EXPECT_EQ(overridden->user, "someone-else");
  EXPECT_EQ(overridden->address, from_file.address);
}

TEST(RunProgramTest, SeparatesOutputsAndReportsTheStatus) {
  auto result = RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, -1);
}

}  // namespace
}  // namespace kestovan::harness
