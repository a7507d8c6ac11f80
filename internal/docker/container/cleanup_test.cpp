// The re-creation decision, the stop and the clean-up on the real engine.
#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/host_files.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/metadata/job_id.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
namespace fs = std::filesystem;

// Lets each test state a decision or a start in one line and look at the result in the engine
// itself, not only at what the client returned.
class CleanupTest : public testing::EngineCoreTest {
 protected:
  // The decision; `observed_` keeps the status it handed over.
  bool Needs(const openapi::ListServicesResponseService& service, const std::string& name,
             bool freshStart, bool isOutdated) {
    // Cleared first, so that a status from an earlier decision cannot pass for one handed over by
    // this call.
    observed_.reset();
    auto needs = client_->NeedsContainerRestart(service, name, freshStart, isOutdated, &observed_);
    EXPECT_TRUE(needs.has_value());
    return needs.value_or(false);
  }
  std::optional<LocalContainerStatus> observed_;
  // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails at its
  // own checks.
  void Run(const openapi::ListServicesResponseService& service, const std::string& name) {
    auto ran = client_->RunContainer(service, name, true, true, std::nullopt);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }
  // Empty when the engine has no such container, which lets callers use it as a test of existence.
  std::string Id(const std::string& name) const {
    auto inspected = Inspect(name);
    return inspected.is_null() ? "" : inspected["Id"].get<std::string>();
  }
};

// The rows share one container name and build on each other: each starts from the container and
// hash file the one before left, so their order matters.
TEST_F(CleanupTest, ReCreationDecisionRows) {
  const std::string name = Main("decide");
  const auto service = Service();
  auto changed = service;
  changed.ServiceConfiguration.Docker.ImageVersion = "2";  // never run: only its hash counts
  {
    LogCapture logs;
    EXPECT_TRUE(Needs(service, name, false, false));
    EXPECT_EQ(logs.CountContaining("[Docker] No existing container for id " + name +
                                   ", will create new one."),
              1u);
    EXPECT_EQ(logs.CountContaining("[Docker] Stopping container"), 0u);
  }

  Run(service, name);
  // Only what is left out of the hash changed: no re-creation, on a fresh start or not.
  auto moved = service;
  moved.Replicas = {{.PrivateIp = "10.0.0.9"}};
  moved.Status = "DONE";
  moved.JobId = "job-2";
  // A fresh start alone does not replace a container that is running with an unchanged hash.
  EXPECT_FALSE(Needs(moved, name, true, false));
  EXPECT_FALSE(Needs(service, name, false, false));
  EXPECT_EQ(observed_, (LocalContainerStatus{.isRunning = true, .isSuccess = true}));
  // A replica marked outdated keeps running with its old configuration.
  EXPECT_FALSE(Needs(changed, name, true, true));
  EXPECT_FALSE(Id(name).empty());

  // A changed description: stopped on purpose, removed, hash gone.
  {
    // Taken before the decision removes the container, because the manual-stop mark is tied to
    // this id and the engine could not be asked for it afterwards.
    const std::string id = Id(name);
    LogCapture logs;
    EXPECT_TRUE(Needs(changed, name, false, false));
    EXPECT_EQ(logs.CountContaining("[Docker] Container " + name + " hash changed from "), 1u);
    EXPECT_TRUE(Inspect(name).is_null());
    EXPECT_FALSE(getContainerHash(name).has_value());
    EXPECT_TRUE(ConsumeManualStopMark(name, id));
  }

  // Stopped by hand: kept between fresh starts, re-created on one.
  Run(service, name);
  // Stopped past the client, so the hash file stays as it was and matches; only the engine's state
  // differs from the rows above.
  ASSERT_EQ(harness::Docker({"stop", "-t", "1", name}).status, 0);
  {
    LogCapture logs;
    EXPECT_FALSE(Needs(service, name, false, false));
    EXPECT_EQ(logs.CountContaining("[Docker] Container " + name +
                                   " will not be recreated because of manual stop."),
              1u);
    // The container is stopped but can still be inspected, so a status is handed over, with both
    // flags false.
    EXPECT_EQ(observed_, LocalContainerStatus{});
    EXPECT_FALSE(Inspect(name).is_null());
    // The outdated flag makes no difference when the hash is unchanged: a stopped container is
    // still re-created on a fresh start.
    EXPECT_TRUE(Needs(service, name, true, true));  // outdated too
    EXPECT_EQ(logs.CountContaining(
                  "[Docker] Container " + name + " not running or inspect error (hash: " +
                  computeServiceHash(service).value_or("") + ", err: <nil>). Will recreate."),
              1u);
    EXPECT_TRUE(Inspect(name).is_null());
    EXPECT_FALSE(getContainerHash(name).has_value());
  }

  // Removed by hand while its hash stays.
  Run(service, name);
  ASSERT_EQ(harness::Docker({"rm", "-f", name}).status, 0);
  // The inspection fails, but without a fresh start that is treated like a manual stop and nothing
  // is created.
  EXPECT_FALSE(Needs(service, name, false, false));
  EXPECT_FALSE(observed_.has_value()) << "nothing was read";
  {
    LogCapture logs;
    // The same state on a fresh start: the hash still matches, so the failed inspection is what
    // leads to the new container, and its error text appears in the log line.
    EXPECT_TRUE(Needs(service, name, true, false));
    EXPECT_EQ(logs.CountContaining("err: No such container: " + name + "). Will recreate."), 1u);
  }

  // The hash file is gone: created anew whatever the state.
  Run(service, name);
  // Only the hash goes; the container keeps running. The true below shows that nothing else
  // restored a hash, since a matching one would have led to false.
  ASSERT_TRUE(deleteContainerHash(name).has_value());
  {
    LogCapture logs;
    EXPECT_TRUE(Needs(service, name, false, false));
    EXPECT_EQ(logs.CountContaining("[Hash] Failed to load hash for " + name + ": open "), 1u);
  }
}

TEST_F(CleanupTest, StopMarksAndRemovesOnlyWithoutAutomaticRestart) {
  const std::string unknown = Main("unknown");
  {
    LogCapture logs;
    // An unknown container is a success for the caller, yet the failed stop is logged because
    // `ignoreError` is false.
    EXPECT_TRUE(client_->StopContainer(unknown, false, false).has_value());
    EXPECT_EQ(logs.CountContaining("[Docker] Failed to stop container " + unknown +
                                   ": No such container"),
              1u);
    EXPECT_EQ(logs.CountContaining("[Docker] Container " + unknown + " stopped and removed"), 1u);
    // Nothing will die, so nothing is marked.
    EXPECT_FALSE(ConsumeManualStopMark(unknown, ""));
  }

  const std::string name = Main("stop");
  Run(Service(), name);
  // With automatic restart the container must survive the stop, and without a mark, so that its
  // end is not mistaken for a manual one.
  ASSERT_TRUE(client_->StopContainer(name, true, false).has_value());
  auto inspected = Inspect(name);
  ASSERT_FALSE(inspected.is_null());  // left for the event listener to restart
  EXPECT_FALSE(inspected["State"]["Running"].get<bool>());
  EXPECT_FALSE(ConsumeManualStopMark(name, inspected["Id"]));

  ASSERT_TRUE(client_->StopContainer(name, false, false).has_value());
  EXPECT_TRUE(Inspect(name).is_null());
  // `inspected` was read while the container still existed, so its id is still at hand after the
  // removal.
  EXPECT_TRUE(ConsumeManualStopMark(name, inspected["Id"]));
}

TEST_F(CleanupTest, RefusedNamesTouchNothing) {
  // The first name fails the format check. The second has the right shape but contains slashes and
  // "..", so it gets as far as the path check, which keeps the deletion from leaving the volume
  // directory.
  for (const std::string& name : {std::string("nginx"), std::string("0a1b2c3d-x/../..-1f2e3d4c")}) {
    LogCapture logs;
    auto cleaned = client_->CleanupContainer(name, true);
    ASSERT_FALSE(cleaned.has_value()) << name;
    // A single line means that the method returned at the refusal, before it logged the start of a
    // clean-up.
    EXPECT_EQ(logs.Lines().size(), 1u) << name;
    EXPECT_NE(logs.Lines()[0].find("does not match Kestovan format, skipping cleanup"),
              std::string::npos);
  }
  EXPECT_EQ(client_->CleanupContainer("nginx", false).error().message(),
            "Container nginx does not match Kestovan format");
  EXPECT_TRUE(client_->CleanupContainer("0a1b2c3d-x/../..-1f2e3d4c", false)
                  .error()
                  .message()
                  .starts_with("invalid container name"));
}

TEST_F(CleanupTest, CleanupTakesSideTasksNetworkAndDataAndKeepsAnImageInUse) {
  auto service = Service();
  // The image must belong to this test alone, as the last clean-up below is expected to delete it.
  UseImageOfItsOwn(service);
  const std::string image = service.ServiceConfiguration.Docker.Image + ":1";
  openapi::ServiceVolumeSchema data;
  data.Name = "data";
  data.Path = "/data";
  service.Volumes = {data};
  const std::string main = Main("clean");
  const std::string side = main + "-side-task-helper";
  const std::string other = Main("other");
  Run(service, main);
  Run(service, side);
  Run(service, other);
  // Gives the main container something in its metadata directory, so that its absence later says
  // something about the clean-up.
  ASSERT_TRUE(metadata::SetContainerJobId(main, "job-1").has_value());
  ASSERT_TRUE(fs::exists(VolumeDir(main) / "data"));

  LogCapture logs;
  ASSERT_TRUE(client_->CleanupContainer(main, true).has_value());
  EXPECT_TRUE(Inspect(main).is_null());
  EXPECT_TRUE(Inspect(side).is_null());
  EXPECT_FALSE(NetworkExists(main));
  EXPECT_FALSE(fs::exists(VolumeDir(main)));
  EXPECT_FALSE(fs::exists(MetadataDir(main)));
  EXPECT_FALSE(fs::exists(MetadataDir(side)));
  EXPECT_EQ(logs.CountContaining("[Docker] Cleaning up container " + side), 1u);
  EXPECT_EQ(logs.CountContaining("[Cleanup] Removed container and data for " + main), 1u);
  // The side task was reached through its main container, which passes `cleanVolumes` as false for
  // it even though the test asked for true.
  EXPECT_EQ(logs.CountContaining("[Cleanup] Removed container and data for " + side), 0u);
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Docker] Cleanup done for container: " + main),
            1);
  // `other` still uses the image, so neither the main container's clean-up nor the side task's may
  // remove it.
  EXPECT_EQ(logs.CountContaining("[Cleanup] Removed unused image"), 0u);
  EXPECT_TRUE(ImageExists(image));
  EXPECT_FALSE(Inspect(other).is_null());

  // The last container of the image takes it along.
  ASSERT_TRUE(client_->CleanupContainer(other, false).has_value());
  // `logs` has been recording since the first clean-up, so one line in total means that this
  // second one removed the image.
  EXPECT_EQ(logs.CountContaining("[Cleanup] Removed unused image sha256:"), 1u);
  EXPECT_FALSE(ImageExists(image));
  // A container that is gone already cleans up without error.
  EXPECT_TRUE(client_->CleanupContainer(other, false).has_value());
}

// Every cron run has a container name of its own and ends by itself, so the clean-up of an
// exited one marks a stop no die event follows: those marks lapse instead of piling up. And a
// removed replica leaves nothing in the health-check tables.
TEST_F(CleanupTest, CleanedUpContainersLeaveNoLastingEntries) {
  auto cron = Service();
  cron.ServiceConfiguration.Docker.Command = R"(["sh","-c","exit 0"])";
  for (int i = 0; i < 5; ++i) {
    const std::string name = Main("job-cron-" + std::to_string(i));
    Run(cron, name);
    // Waits for the command to end, so that the clean-up meets a container that has exited but
    // still exists and therefore gets a mark.
    ASSERT_TRUE(harness::Docker({"wait", name}).status == 0);
    ASSERT_TRUE(client_->CleanupContainer(name, true).has_value());
  }
  // At least five, since earlier tests in the same process may have left marks of their own.
  EXPECT_GE(ManualStopMarkCount(), 5u);
  // Passing a time one lifetime ahead stands in for waiting. Setting this mark discards the ones
  // that have lapsed by then, so only the new one is counted.
  SetManualStopMark(Main("later"), "", std::chrono::steady_clock::now() + kManualStopMarkLifetime);
  EXPECT_EQ(ManualStopMarkCount(), 1u);
  DropManualStopMark(Main("later"));

  // The counts are compared with their values before the loop, not with zero, as other tests may
  // have left entries.
  const size_t watches = ContainerWatchCount();
  const size_t states = ContainerHealthStateCount();
  for (int i = 0; i < 5; ++i) {
    const std::string replica = Main("left-" + std::to_string(i));
    // No container is ever started for these names, so the clean-up takes the path of an unknown
    // container and must still clear the tables.
    ASSERT_TRUE(SetContainerWatch(replica, [] {}));
    SetContainerWatchHashes(replica, {"1"});
    PutContainerHealthState(replica, {});
    ASSERT_TRUE(client_->CleanupContainer(replica, true).has_value());
  }
  EXPECT_EQ(ContainerWatchCount(), watches);
  EXPECT_EQ(ContainerHealthStateCount(), states);
}

}  // namespace
}  // namespace kestovan::docker
