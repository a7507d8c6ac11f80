// StopAndRemoveUnusedContainers removes every managed container the engine has whose main
// container is not expected, whoever made it: these tests run alone (ctest label
// engine-exclusive), after the others.
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
namespace fs = std::filesystem;

class UnusedContainersTest : public testing::EngineCoreTest {};

TEST_F(UnusedContainersTest, AnEmptyExpectedListRemovesEveryManagedContainerSideTasksFirst) {
  auto service = Service();
  openapi::ServiceVolumeSchema data;
  data.Name = "data";
  data.Path = "/data";
  service.Volumes = {data};
  const std::string main = Main("unused");
  const std::string side = main + "-side-task-helper";
  const std::string kept = Main("expected");
  const std::string unmanaged = Main("monitoring");
  for (const auto& name : {main, side, kept}) {
    ASSERT_TRUE(client_->RunContainer(service, name, true, true, std::nullopt).has_value());
  }
  ASSERT_TRUE(client_->RunContainer(service, unmanaged, false, false, std::nullopt).has_value());
  // Managed, but without the main-container label.
  const std::string unlabelled = Main("unlabelled");
  ASSERT_EQ(harness::Docker({"run", "-d", "--name", unlabelled, "--label", run_.Label(), "--label",
                             "io.kestovan.managed=true", SharedImage()})
                .status,
            0);

  LogCapture logs;
  client_->StopAndRemoveUnusedContainers({kept});
  EXPECT_TRUE(Inspect(main).is_null());
  EXPECT_TRUE(Inspect(side).is_null());
  EXPECT_FALSE(NetworkExists(main));
  EXPECT_FALSE(fs::exists(VolumeDir(main)));
  EXPECT_FALSE(Inspect(kept).is_null());
  EXPECT_FALSE(Inspect(unmanaged).is_null());
  EXPECT_FALSE(Inspect(unlabelled).is_null());
  EXPECT_TRUE(NetworkExists(kept));

  // The side task went first, with its own volume clean-up, before its main container.
  const auto lines = logs.Lines();
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto sideAt = at("[Docker] Cleaning up container " + side);
  const auto mainAt = at("[Docker] Cleaning up container " + main);
  ASSERT_LT(sideAt, static_cast<long>(lines.size()));
  ASSERT_LT(mainAt, static_cast<long>(lines.size()));
  EXPECT_LT(sideAt, mainAt);
  EXPECT_EQ(logs.CountContaining("[Cleanup] Removed container and data for " + side), 1u);

  LogCapture again;
  client_->StopAndRemoveUnusedContainers({});
  EXPECT_TRUE(Inspect(kept).is_null());
  EXPECT_FALSE(Inspect(unmanaged).is_null());
  EXPECT_FALSE(Inspect(unlabelled).is_null());
}

// The kept ids are read after the listing: a one-shot registered before the listing is in them,
// and one that starts while they are read was not listed, so neither is removed.
TEST_F(UnusedContainersTest, OneShotsAreAccountedForAfterTheListing) {
  auto service = Service();
  const std::string registered = Main("backup-registered");
  const std::string starting = Main("backup-starting");
  ASSERT_TRUE(client_->RunContainer(service, registered, true, true, std::nullopt).has_value());

  bool read = false;
  client_->StopAndRemoveUnusedContainers({}, [&] {
    read = true;
    EXPECT_TRUE(client_->RunContainer(service, starting, true, true, std::nullopt).has_value());
    return std::vector<std::string>{registered};
  });
  EXPECT_TRUE(read);
  EXPECT_FALSE(Inspect(registered).is_null());
  EXPECT_FALSE(Inspect(starting).is_null());

  client_->StopAndRemoveUnusedContainers({});
  EXPECT_TRUE(Inspect(registered).is_null());
  EXPECT_TRUE(Inspect(starting).is_null());
}

}  // namespace
}  // namespace kestovan::docker
