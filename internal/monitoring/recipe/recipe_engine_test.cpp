// The recipe on the real engine with the stub component image: a first run creates the
// component and its sidecar, an unchanged run touches nothing, a changed file is taken up by
// one SIGHUP, and a container stopped by hand comes back at the next run.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/monitoring/recipe/recipe.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"

namespace kestovan::monitoring {
namespace {

class RecipeEngineTest : public testing::MonitoringEngineTest {
 protected:
  // One run of a component that renders `content` into "mimir/mimir.yml".
  void RunWith(const std::string& content) {
    auto lock = recipe_->Serialise();
    ASSERT_TRUE(recipe_->StartSidecar(name_, {}, "load-balancer", true).has_value())
        << logs_.Joined();
    auto dir = Recipe::MakeDirectory(name_, "mimir", "config");
    ASSERT_TRUE(dir) << dir.error().message();
    const std::string file = *dir + "/mimir.yml";
    bool changed = false;
    {
      std::ifstream in(file);
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old != content) {
        std::ofstream(file, std::ios::trunc) << content;
        changed = true;
      }
    }
    const ContainerSpec spec{
        "MIMIR", {"-config.file=/etc/mimir/mimir.yml"}, {Volume("mimir", "/etc/mimir")}};
    auto done = recipe_->StartOrReload(name_, spec, changed);
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << logs_.Joined();
  }

  void SetUp() override {
    MonitoringEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The sidecar publishes its mesh port on the host: a port of this test's own, so that the
    // metrics store's own tests can run beside it.
    service_.meshPort = harness::FreeHostPort();
    name_ = ContainerName(service_, groupUuid_);
    recipe_ = std::make_unique<Recipe>(EngineOf(docker_), service_, RecipeTexts{"[Mimir]"});
  }

  MonitoringService service_ = kMimir;
  std::string name_;
  std::unique_ptr<Recipe> recipe_;
  test_support::LogCapture logs_;
};

TEST_F(RecipeEngineTest, SignalsOnlyAChangeAndRecreatesAStoppedContainer) {
  const std::string sidecar = name_ + "-side-task-envoy-proxy";
  RunWith("version: 1\n");
  ASSERT_TRUE(Running(name_));
  EXPECT_TRUE(Running(sidecar));
  EXPECT_EQ(ReadInContainer(name_, "/etc/mimir/mimir.yml"), "version: 1\n");
  EXPECT_EQ(Inspect(name_).at("Config").at("Hostname"), name_);
  const std::string first = Id(name_);
  const std::string firstSidecar = Id(sidecar);

  // Unchanged: no signal, nothing re-created.
  std::string since = harness::EngineNow();
  RunWith("version: 1\n");
  EXPECT_EQ(Hangups(name_, since), 0);
  EXPECT_EQ(Id(name_), first);
  EXPECT_EQ(Id(sidecar), firstSidecar);

  // Changed: exactly one SIGHUP to the running container.
  since = harness::EngineNow();
  RunWith("version: 2\n");
  EXPECT_EQ(Hangups(name_, since), 1);
  EXPECT_EQ(WaitForStubHangups(name_, 1), 1);
  EXPECT_EQ(Id(name_), first);
  EXPECT_TRUE(Running(name_));
  EXPECT_EQ(ReadInContainer(name_, "/etc/mimir/mimir.yml"), "version: 2\n");

  // Stopped by hand: the next run, unchanged, brings it back as a new container.
  StopByHand(name_);
  ASSERT_FALSE(Running(name_));
  since = harness::EngineNow();
  RunWith("version: 2\n");
  EXPECT_TRUE(Running(name_));
  EXPECT_NE(Id(name_), first);
  EXPECT_EQ(Hangups(name_, since), 0);
  EXPECT_EQ(logs_.CountContaining("[Mimir] Start container " + name_), 2u);
}

}  // namespace
}  // namespace kestovan::monitoring
