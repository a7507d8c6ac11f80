// internal/metadata/settings.hpp
//
// The directory and host-script settings, read from the environment once at start and never
// changed afterwards. Each setting takes its variable whenever it is set, even to the empty
// text (so a derived path may then start with "/"), else its default, which may build on the
// settings above it:
//
//   KestovanDataDir            KESTOVAN_DATA_DIR            $HOME/.kestovan
//   KestovanBinDir             KESTOVAN_BIN_DIR             $HOME/bin
//   KestovanEtcDir             KESTOVAN_ETC_DIR             $HOME/etc
//   ContainerMetadataPathPrefix  (no variable)              <data dir>/containers
//   RcloneConfigDir            RCLONE_CONFIG_DIR            <etc dir>/rclone
//   RcloneConfigFile           RCLONE_CONFIG_FILE           <rclone dir>/rclone.conf
//   VictorialogsRestoreScript  VICTORIALOGS_RESTORE_SCRIPT  <bin dir>/victorialogs-restore
//   ZfsBackupScript            ZFS_BACKUP_SCRIPT            <bin dir>/zfs-s3-backup
//   ZfsRestoreScript           ZFS_RESTORE_SCRIPT           <bin dir>/zfs-s3-restore
//
// An unset HOME counts as empty. ContainerMetadataPathPrefix is the root of the per-container
// directories: each holds the container's job-id file and its configuration hash file.
//
// main calls Init() before any other thread starts; the accessors may then be called from any
// task. Calling an accessor before Init() is a programming error and ends the process.
#pragma once

#include <string>

namespace kestovan::metadata {

struct Settings {
  std::string KestovanDataDir;
  std::string KestovanBinDir;
  std::string KestovanEtcDir;
  std::string ContainerMetadataPathPrefix;
  std::string RcloneConfigDir;
  std::string RcloneConfigFile;
  std::string VictorialogsRestoreScript;
  std::string ZfsBackupScript;
  std::string ZfsRestoreScript;
};

// Computes the settings from the environment as it is now.
Settings LoadSettings();

// Stores LoadSettings() as the process-wide settings. Not thread-safe: call it from main
// before any other thread (tests may call it again while single-threaded).
void Init();

// The process-wide settings stored by Init().
const Settings& Current();

inline const std::string& KestovanDataDir() { return Current().KestovanDataDir; }
inline const std::string& KestovanBinDir() { return Current().KestovanBinDir; }
inline const std::string& KestovanEtcDir() { return Current().KestovanEtcDir; }
inline const std::string& ContainerMetadataPathPrefix() {
  return Current().ContainerMetadataPathPrefix;
}
inline const std::string& RcloneConfigDir() { return Current().RcloneConfigDir; }
inline const std::string& RcloneConfigFile() { return Current().RcloneConfigFile; }
inline const std::string& VictorialogsRestoreScript() {
  return Current().VictorialogsRestoreScript;
}
inline const std::string& ZfsBackupScript() { return Current().ZfsBackupScript; }
inline const std::string& ZfsRestoreScript() { return Current().ZfsRestoreScript; }

}  // namespace kestovan::metadata
