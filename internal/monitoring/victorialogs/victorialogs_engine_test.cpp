// The log store on the real engine with the stub component image: the store runs behind its
// sidecar with its retention as arguments, the same values leave it alone, new ones re-create
// it; the host restore script runs at every run and its failure never stops the store, while
// one that an earlier worker left running fails the run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/metadata/settings.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/monitoring/victorialogs/victorialogs.hpp"
#include "tests/support/held_lock/script_holding_lock.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"

namespace kestovan::victorialogs {
namespace {

class VictoriaLogsEngineTest : public monitoring::testing::MonitoringEngineTest {
 protected:
  void SetUp() override {
    MonitoringEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(root_ / "rclone");
    setenv("RCLONE_CONFIG_FILE", (root_ / "rclone" / "rclone.conf").c_str(), 1);
    // A path with a blank: the script must still be one word of the command line.
    script_ = root_ / "restore script";
    WriteScript("echo run >> \"$(dirname \"$0\")/runs\"\n");
    setenv("VICTORIALOGS_RESTORE_SCRIPT", script_.c_str(), 1);
    metadata::Init();
    name_ = monitoring::ContainerName(monitoring::kVictoriaLogs, groupUuid_);
    client_ = NewVictoriaLogsClient({.EnvironmentGroupUuid = groupUuid_}, docker_);
  }
  void TearDown() override {
    unsetenv("RCLONE_CONFIG_FILE");
    unsetenv("VICTORIALOGS_RESTORE_SCRIPT");
    MonitoringEngineTest::TearDown();
    metadata::Init();
  }

  void WriteScript(const std::string& body) {
    std::ofstream(script_, std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(script_.c_str(), 0755);
  }
  int ScriptRuns() const {
    std::ifstream in(root_ / "runs");
    std::stringstream lines;
    lines << in.rdbuf();
    const std::string text = lines.str();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  Result<> Run(int32_t days, const std::string& size, bool isFirstCall = false) {
    return client_->Run(monitoring_fixtures::S3Endpoint(), days, size, "load-balancer",
                        isFirstCall);
  }
  std::vector<std::string> Command() const {
    return Inspect(name_).at("Config").at("Cmd").get<std::vector<std::string>>();
  }

  std::filesystem::path script_;
  std::string name_;
  std::unique_ptr<Client> client_;
  test_support::LogCapture logs_;
};

TEST_F(VictoriaLogsEngineTest, RetentionChangesReCreateTheStoreAndTheSameValuesLeaveIt) {
  auto first = Run(7, "1GiB", true);
  ASSERT_TRUE(first) << first.error().message() << "\n" << logs_.Joined();
  ASSERT_TRUE(Running(name_));
  EXPECT_TRUE(Running(name_ + "-side-task-envoy-proxy"));
  const std::string data = (VolumeDir(name_) / "data").string();
  EXPECT_EQ(Command(), (std::vector<std::string>{
                           "-storageDataPath=" + data, "-httpListenAddr=:9428",
                           "-retention.maxDiskSpaceUsageBytes=1GiB", "-retentionPeriod=7d"}));
  EXPECT_EQ(Inspect(name_).at("Mounts").at(0).at("Destination"), data);
  EXPECT_EQ(monitoring_fixtures::PermissionBits(root_ / "rclone" / "rclone.conf"), 0600u);
  EXPECT_EQ(ScriptRuns(), 1);
  EXPECT_TRUE(logs_.Contains("[VictoriaLogs] Start container " + name_));
  const std::string id = Id(name_);

  std::string since = harness::EngineNow();
  ASSERT_TRUE(Run(7, "1GiB"));
  EXPECT_EQ(Id(name_), id);
  EXPECT_EQ(Hangups(name_, since), 0);
  EXPECT_EQ(ScriptRuns(), 2) << "the restore script runs at every run";

  since = harness::EngineNow();
  ASSERT_TRUE(Run(14, "1GiB"));
  EXPECT_NE(Id(name_), id);
  EXPECT_TRUE(Running(name_));
  EXPECT_EQ(Command().back(), "-retentionPeriod=14d");
  EXPECT_EQ(Hangups(name_, since), 0) << "the store is never signalled";
}

TEST_F(VictoriaLogsEngineTest, AFailingRestoreScriptStillLetsTheStoreStart) {
  WriteScript("echo 'no backup to restore' >&2\nexit 3\n");
  auto run = Run(7, "1GiB", true);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(Running(name_));
  EXPECT_TRUE(logs_.Contains(
      "[VICTORIALOGS] Error restoring victorialogs data: exit status 3 : no backup to restore"));
  EXPECT_TRUE(logs_.Contains("Failed to restore victorialogs backups: ignore error"));
}

TEST_F(VictoriaLogsEngineTest, AMissingRemotesDirectoryEndsTheRunBeforeTheStore) {
  setenv("RCLONE_CONFIG_FILE", (root_ / "missing" / "rclone.conf").c_str(), 1);
  metadata::Init();
  auto run = Run(7, "1GiB", true);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("failed to create rclone config file: "))
      << run.error().message();
  // The directory is the host's to provide: the error names the file the operator must place.
  EXPECT_NE(run.error().message().find((root_ / "missing" / "rclone.conf").string()),
            std::string::npos)
      << run.error().message();
  EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));
  EXPECT_TRUE(Inspect(name_).is_null());
  EXPECT_EQ(ScriptRuns(), 0);
}

TEST_F(VictoriaLogsEngineTest, ARestoreThatAnEarlierWorkerLeftRunningFailsTheRunUntilItEnds) {
  auto earlier = test_support::ScriptHoldingLock::Start(root_, name_);
  ASSERT_TRUE(earlier) << earlier.error().message();
  auto busy = Run(7, "1GiB", true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "restore of container " + name_ + " is already in progress");
  EXPECT_EQ(ScriptRuns(), 0) << "no second restore beside the first";
  EXPECT_TRUE(Inspect(name_).is_null()) << "no store on half-restored data";

  (*earlier)->Release();
  auto retried = Run(7, "1GiB");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(ScriptRuns(), 1);
  EXPECT_TRUE(Running(name_));
}

}  // namespace
}  // namespace kestovan::victorialogs
