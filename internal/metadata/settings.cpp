/*
 * Builds the settings from the environment and keeps one process-wide copy behind a pointer.
 * Init() fills that copy, and Current(), through which the header's accessors go, only reads it.
 * There is no locking, so Init() has to finish before other threads read.
 */
#include "internal/metadata/settings.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/metadata/env.hpp"

namespace kestovan::metadata {
namespace {

// Never destroyed: detached tasks may read the settings while the process exits.
Settings* current = nullptr;

}  // namespace

Settings LoadSettings() {
  const char* home_value = std::getenv("HOME");
  const std::string home = home_value != nullptr ? home_value : "";

  Settings s;
  s.KestovanDataDir = GetEnvOrDefault("KESTOVAN_DATA_DIR", home + "/.kestovan");
  s.KestovanBinDir = GetEnvOrDefault("KESTOVAN_BIN_DIR", home + "/bin");
  s.KestovanEtcDir = GetEnvOrDefault("KESTOVAN_ETC_DIR", home + "/etc");
  // Derived values read fields of s that are already filled, so the order of these assignments
  // matters: with the data directory "/d" this gives "/d/containers".
  s.ContainerMetadataPathPrefix = s.KestovanDataDir + "/containers";
  s.RcloneConfigDir = GetEnvOrDefault("RCLONE_CONFIG_DIR", s.KestovanEtcDir + "/rclone");
  s.RcloneConfigFile = GetEnvOrDefault("RCLONE_CONFIG_FILE", s.RcloneConfigDir + "/rclone.conf");
  s.VictorialogsRestoreScript =
      GetEnvOrDefault("VICTORIALOGS_RESTORE_SCRIPT", s.KestovanBinDir + "/victorialogs-restore");
  s.ZfsBackupScript = GetEnvOrDefault("ZFS_BACKUP_SCRIPT", s.KestovanBinDir + "/zfs-s3-backup");
  s.ZfsRestoreScript = GetEnvOrDefault("ZFS_RESTORE_SCRIPT", s.KestovanBinDir + "/zfs-s3-restore");
  return s;
}

void Init() {
  // A repeated Init() overwrites the same object, so references from Current() stay valid but show
  // the new values.
  if (current == nullptr) current = new Settings();
  *current = LoadSettings();
}

const Settings& Current() {
  if (current == nullptr) {
    // A missing Init() would silently put every container directory under "/containers".
    std::fputs("metadata::Init() must run before the settings are read\n", stderr);
    std::abort();
  }
  return *current;
}

}  // namespace kestovan::metadata
