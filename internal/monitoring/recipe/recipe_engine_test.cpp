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
  ExpectReloadCycle(name_, [&](bool second) { RunWith(second ? "version: 2\n" : "version: 1\n"); });
  EXPECT_EQ(ReadInContainer(name_, "/etc/mimir/mimir.yml"), "version: 2\n");
  EXPECT_EQ(Inspect(name_).at("Config").at("Hostname"), name_);
  EXPECT_EQ(logs_.CountContaining("[Mimir] Start container " + name_), 2u);
}

}  // namespace
}  // namespace kestovan::monitoring
