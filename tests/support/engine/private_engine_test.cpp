#include "tests/support/engine/private_engine.hpp"

#include <gtest/gtest.h>

#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::harness {
namespace {

bool LinkExists(const std::string& name) {
  return RunProgram({"/usr/sbin/ip", "link", "show", name}).status == 0;
}

// The shared engine's containers hang on docker0: a private engine must neither take nor
// delete it, and must not leave its own bridge behind.
TEST(PrivateEngineTest, KeepsTheHostsDefaultBridgeAndRemovesItsOwn) {
  KESTOVAN_REQUIRE_ENGINE();
  ASSERT_TRUE(LinkExists("docker0"));
  test_support::TempDir dir("kestovan-private-engine");
  auto engine = PrivateEngine::Start((dir / "engine").string());
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string bridge =
      RunProgram({"/usr/bin/docker", "-H", (*engine)->Host(), "network", "inspect", "bridge",
                  "--format", "{{index .Options \"com.docker.network.bridge.name\"}}"})
          .out;
  ASSERT_FALSE(bridge.empty());
  const std::string name = bridge.substr(0, bridge.find('\n'));
  EXPECT_NE(name, "docker0");
  EXPECT_TRUE(LinkExists(name));
  EXPECT_TRUE(LinkExists("docker0"));

  ASSERT_TRUE((*engine)->Restart());
  EXPECT_TRUE(LinkExists("docker0"));
  (*engine)->Stop();
  EXPECT_FALSE(LinkExists(name));
  EXPECT_TRUE(LinkExists("docker0"));
}

}  // namespace
}  // namespace kestovan::harness
