/*
 * Checks which variables each kind of record turns into, in which order, and which secrets it
 * names. Two builders supply sample backup records, the restore records embed them, and Env()
 * converts either to a list that is compared by position.
 */
#include "internal/backup/backupfunctions/environment.hpp"

#include <gtest/gtest.h>

#include "internal/utils/envtag/env_slice.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

// Region, path and encryption key stay empty on purpose: the first two still give a variable with
// an empty value, the key gives none.
VolumeStandardBackupInfo VolumeBackup() {
  VolumeStandardBackupInfo info;
  info.BackupSources = "/data";
  info.BackupServiceName = "web-data";
  info.BackupRemoteDir = "dir";
  info.Store.CompressionFormat = "zstd";
  info.Store.ArchiveRetentionDays = 0;
  info.Store.S3Provider = "Other";
  info.Store.S3Endpoint = "https://s3.example.com";
  info.Store.S3AccessKeyID = "AKID";
  info.Store.S3SecretAccessKey = "SK";
  info.Store.S3Bucket = "b";
  return info;
}

DatabaseStandardBackupInfo DatabaseBackup() {
  DatabaseStandardBackupInfo info;
  info.BackupImage = "postgres";
  info.DatabaseUser = "app";
  info.DatabasePassword = "pw";
  info.DatabaseNames = "app";
  info.DatabaseHost = "kestovan-service-mesh";
  info.DatabasePort = 3333;
  info.Store.CompressionFormat = "zstd";
  info.Store.ArchiveRetentionDays = 7;
  info.Store.S3Provider = "Other";
  return info;
}

// A failed conversion is reported here and yields an empty list, so the caller's comparison fails
// too instead of reading a missing value.
template <class T>
std::vector<std::string> Env(const T& record) {
  auto env = envtag::ToEnvSlice(record);
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : std::vector<std::string>{};
}

// Three variables of the volume and nine of the store, the encryption key being left out.
const std::vector<std::string> kVolumeVariables = {
    "BACKUP_SOURCES=/data",      "BACKUP_SERVICE_NAME=web-data",
    "BACKUP_REMOTE_DIR=dir",     "ARCHIVE_COMPRESSION_FORMAT=zstd",
    "ARCHIVE_RETENTION=0",       "BACKUP_S3_PROVIDER=Other",
    "BACKUP_S3_REGION=",         "BACKUP_S3_ENDPOINT=https://s3.example.com",
    "BACKUP_S3_ACCESS_KEY=AKID", "BACKUP_S3_SECRET_KEY=SK",
    "BACKUP_S3_BUCKET=b",        "BACKUP_S3_PATH=",
};

TEST(BackupEnvironment, VolumeVariablesInOrderWithTheOptionalOnesLeftOutWhenEmpty) {
  EXPECT_EQ(Env(VolumeBackup()), kVolumeVariables);

  VolumeStandardRestoreInfo restore;
  restore.Backup = VolumeBackup();
  restore.Backup.Store.EncryptKey = "EK";
  std::vector<std::string> expected = kVolumeVariables;
  // Position 5 follows the three volume variables, the compression format and the retention, where
  // the record declares the key.
  expected.insert(expected.begin() + 5, "BACKUP_ENCRYPT_KEY=EK");
  // 12 + 1 = 13: the archive name and the force flag are still empty and false, so they add
  // nothing.
  ASSERT_EQ(Env(restore).size(), 13u);
  EXPECT_EQ(Env(restore), expected);

  restore.RestoreArchive = "a.tar.gz";
  restore.ForceRestore = true;
  expected.push_back("RESTORE_ARCHIVE=a.tar.gz");
  expected.push_back("FORCE_RESTORE=true");
  EXPECT_EQ(Env(restore), expected);
  EXPECT_EQ(SecretsOf(restore), (std::vector<std::string_view>{"SK", "EK"}));
}

TEST(BackupEnvironment, DatabaseRestoreEndsWithForceThenArchive) {
  const std::vector<std::string> backup = Env(DatabaseBackup());
  // Five database variables and nine store variables, again without the encryption key.
  ASSERT_EQ(backup.size(), 14u);
  EXPECT_EQ(backup.front(), "DB_USER=app");  // the image name is no variable
  EXPECT_EQ(backup[4], "DB_PORT=3333");
  EXPECT_EQ(backup[6], "ARCHIVE_RETENTION=7");
  EXPECT_EQ(backup[7], "BACKUP_S3_PROVIDER=Other");

  DatabaseStandardRestoreInfo restore;
  restore.Backup = DatabaseBackup();
  restore.ForceRestore = true;
  restore.RestoreArchive = "db.tar.zst";
  const std::vector<std::string> variables = Env(restore);
  ASSERT_EQ(variables.size(), 16u);
  // Force comes before the archive here, the reverse of a volume restore, because the two records
  // declare these fields in opposite order.
  EXPECT_EQ(variables[14], "FORCE_RESTORE=true");
  EXPECT_EQ(variables[15], "RESTORE_ARCHIVE=db.tar.zst");
  // The sample sets neither the store's secret key nor an encryption key, so the password is the
  // only secret listed.
  EXPECT_EQ(SecretsOf(restore), (std::vector<std::string_view>{"pw"}));
}

}  // namespace
}  // namespace kestovan::backup::backupfunctions
