/*
 * Checks the scoping of container lists twice: as a plain function from target to target, and
 * through a running ScopedEngine in front of the real engine. The second test makes one container
 * for each of two runs and asks for them through the first run's socket, so a list must hide the
 * other run's container while a direct inspect still finds it.
 */
#include "tests/support/engine/scoped_engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::harness {
namespace {

// The expected strings rely on the JSON library writing object keys in sorted order, "label"
// before "name". The cases cover no filters, filters as lists, filters as sets, a name filter
// already present, and two targets that are not container lists.
TEST(ScopedEngine, OnlyAContainerListWithoutNameFilterIsScoped) {
  struct Case {
    std::string target;
    std::string scoped;
  };
  const Case cases[] = {
      {"/v1.41/containers/json?all=1",
       "/v1.41/containers/json?all=1&filters=%7B%22name%22%3A%5B%22ab12cd34%22%5D%7D"},
      {"/v1.41/containers/json?filters=%7B%22label%22%3A%5B%22io.kestovan.managed%3Dtrue%22%5D%7D",
       "/v1.41/containers/json?filters=%7B%22label%22%3A%5B%22io.kestovan.managed%3Dtrue%22%5D%2C%"
       "22name%22%3A%5B%22ab12cd34%22%5D%7D"},
      {"/v1.41/containers/json?filters=%7B%22label%22%3A%7B%22a%22%3Atrue%7D%7D",
       "/v1.41/containers/json?filters=%7B%22label%22%3A%7B%22a%22%3Atrue%7D%2C%22name%22%3A%7B%"
       "22ab12cd34%22%3Atrue%7D%7D"},
      {"/v1.41/containers/json?filters=%7B%22name%22%3A%5B%22web%22%5D%7D",
       "/v1.41/containers/json?filters=%7B%22name%22%3A%5B%22web%22%5D%7D"},
      {"/v1.41/containers/web/json", "/v1.41/containers/web/json"},
      {"/v1.41/networks", "/v1.41/networks"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeContainerList(c.target, "ab12cd34"), c.scoped);
}

TEST(ScopedEngine, TheEngineListsOnlyTheRunsContainersThroughIt) {
  KESTOVAN_REQUIRE_ENGINE();
  KESTOVAN_REQUIRE_REGISTRY(registry);
  EngineRun mine;
  EngineRun other;
  test_support::TempDir dir("kestovan-scoped");
  const std::string image = registry.marketplace + "/service:1";
  ASSERT_EQ(Docker({"pull", image}).status, 0);
  // Both containers are made past the scoped socket and are alike but for the run's name and
  // label, so only the added name filter can tell them apart.
  for (const auto* run : {&mine, &other}) {
    ASSERT_EQ(Docker({"create", "--name", "scoped-" + run->token(), "--label", run->Label(), image})
                  .status,
              0);
  }
  auto engine = ScopedEngine::Start((dir / "engine.sock").string(), mine.token());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // -a is needed because the containers are created but not started.
  auto listed =
      RunProgram({"docker", "-H", (*engine)->Host(), "ps", "-a", "--format", "{{.Names}}"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "scoped-" + mine.token() + "\n");
  auto inspected = RunProgram({"docker", "-H", (*engine)->Host(), "inspect", "--format",
                               "{{.Name}}", "scoped-" + other.token()});
  EXPECT_EQ(inspected.out, "/scoped-" + other.token() + "\n") << "only lists are scoped";
  // Every request is recorded as the client sent it, before scoping.
  bool listSeen = false;
  // The client may send other requests besides the list, so the records are searched rather than
  // taken by index. The inspect cannot match: its path has the container's name between
  // "/containers/" and "json".
  for (const auto& request : (*engine)->Requests()) {
    listSeen |= request.method == "GET" &&
                request.target.find("/containers/json") != std::string::npos &&
                request.target.find(mine.token()) == std::string::npos;
  }
  EXPECT_TRUE(listSeen);
}

}  // namespace
}  // namespace kestovan::harness
