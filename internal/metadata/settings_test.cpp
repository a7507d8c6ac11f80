/*
 * Checks how each setting is chosen between its variable and its default, and how defaults build
 * on one another. The fixture clears the listed variables first, so results depend only on what a
 * test sets and not on the machine it runs on. Most tests call LoadSettings() directly and leave
 * the process-wide copy alone; the last one goes through Init() and the accessors.
 */
#include "internal/metadata/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/metadata/env.hpp"

namespace kestovan::metadata {
namespace {

// A variable that LoadSettings() reads has to be listed here, or its value from outside would leak
// into the tests.
const std::vector<std::string> kVariables = {"HOME",
                                             "KESTOVAN_DATA_DIR",
                                             "KESTOVAN_BIN_DIR",
                                             "KESTOVAN_ETC_DIR",
                                             "RCLONE_CONFIG_DIR",
                                             "RCLONE_CONFIG_FILE",
                                             "VICTORIALOGS_RESTORE_SCRIPT",
                                             "ZFS_BACKUP_SCRIPT",
                                             "ZFS_RESTORE_SCRIPT"};

// Starts every test with none of the settings' variables set and puts them back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : kVariables) {
      const char* value = std::getenv(name.c_str());
      // Keeps unset (nullopt) apart from set to the empty text, since the settings treat the two
      // differently.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Runs after the variables are restored, so the process-wide settings no longer hold what a
    // test stored, such as "/first".
    Init();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SettingsTest, AVariableSetToTheEmptyTextWins) {
  setenv("SOME_SETTING", "", 1);
  EXPECT_EQ(GetEnvOrDefault("SOME_SETTING", "default"), "");
  // This name is not in kVariables, so the fixture would not clear it.
  unsetenv("SOME_SETTING");
  EXPECT_EQ(GetEnvOrDefault("SOME_SETTING", "default"), "default");
}

TEST_F(SettingsTest, DefaultsBuildOnHome) {
  setenv("HOME", "/home/w", 1);
  const Settings s = LoadSettings();
  EXPECT_EQ(s.KestovanDataDir, "/home/w/.kestovan");
  EXPECT_EQ(s.KestovanBinDir, "/home/w/bin");
  EXPECT_EQ(s.KestovanEtcDir, "/home/w/etc");
  EXPECT_EQ(s.ContainerMetadataPathPrefix, "/home/w/.kestovan/containers");
  EXPECT_EQ(s.RcloneConfigDir, "/home/w/etc/rclone");
  EXPECT_EQ(s.RcloneConfigFile, "/home/w/etc/rclone/rclone.conf");
  EXPECT_EQ(s.VictorialogsRestoreScript, "/home/w/bin/victorialogs-restore");
  EXPECT_EQ(s.ZfsBackupScript, "/home/w/bin/zfs-s3-backup");
  EXPECT_EQ(s.ZfsRestoreScript, "/home/w/bin/zfs-s3-restore");
}

TEST_F(SettingsTest, UnsetHomeCountsAsEmpty) {
  // With HOME empty, the default is just its suffix: "" + "/.kestovan" gives "/.kestovan".
  const Settings s = LoadSettings();
  EXPECT_EQ(s.KestovanDataDir, "/.kestovan");
  EXPECT_EQ(s.KestovanBinDir, "/bin");
}

TEST_F(SettingsTest, DerivedSettingsFollowTheVariablesAboveThem) {
  setenv("HOME", "/home/w", 1);
  // The empty text is kept rather than replaced by the default under HOME, so the container prefix
  // becomes "" + "/containers".
  setenv("KESTOVAN_DATA_DIR", "", 1);
  setenv("KESTOVAN_BIN_DIR", "/opt/bin", 1);
  setenv("RCLONE_CONFIG_DIR", "/cfg/rclone", 1);
  const Settings s = LoadSettings();
  EXPECT_EQ(s.KestovanDataDir, "");
  EXPECT_EQ(s.ContainerMetadataPathPrefix, "/containers");
  // RCLONE_CONFIG_FILE is unset here, so the file follows the replaced directory: "/cfg/rclone" +
  // "/rclone.conf".
  EXPECT_EQ(s.RcloneConfigFile, "/cfg/rclone/rclone.conf");
  EXPECT_EQ(s.ZfsBackupScript, "/opt/bin/zfs-s3-backup");
  EXPECT_EQ(s.VictorialogsRestoreScript, "/opt/bin/victorialogs-restore");
}

TEST_F(SettingsTest, VariablesReplaceTheirDefaults) {
  setenv("RCLONE_CONFIG_FILE", "/r.conf", 1);
  setenv("VICTORIALOGS_RESTORE_SCRIPT", "/v", 1);
  setenv("ZFS_BACKUP_SCRIPT", "", 1);
  setenv("ZFS_RESTORE_SCRIPT", "/z", 1);
  setenv("KESTOVAN_ETC_DIR", "/e", 1);
  const Settings s = LoadSettings();
  EXPECT_EQ(s.RcloneConfigDir, "/e/rclone");
  // The file's own variable wins over the directory, although that directory has moved to
  // "/e/rclone".
  EXPECT_EQ(s.RcloneConfigFile, "/r.conf");
  EXPECT_EQ(s.VictorialogsRestoreScript, "/v");
  EXPECT_EQ(s.ZfsBackupScript, "");
  EXPECT_EQ(s.ZfsRestoreScript, "/z");
}

TEST_F(SettingsTest, InitFixesTheSettingsUntilItRunsAgain) {
  setenv("KESTOVAN_DATA_DIR", "/first", 1);
  Init();
  setenv("KESTOVAN_DATA_DIR", "/second", 1);
  // Still the first value, since the accessors read the stored copy and not the environment.
  EXPECT_EQ(KestovanDataDir(), "/first");
  EXPECT_EQ(ContainerMetadataPathPrefix(), "/first/containers");
}

}  // namespace
}  // namespace kestovan::metadata
