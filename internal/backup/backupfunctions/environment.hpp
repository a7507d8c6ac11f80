// internal/backup/backupfunctions/environment.hpp
//
// The task of a backup or restore container, as the backup images read it: one record per
// kind of run, each field one variable NAME=value in declaration order (envtag::ToEnvSlice),
// the fields of an embedded record in its place. Marked "omitempty", a field gives no variable
// while it is empty, 0 or false.
//
//   volume backup    BACKUP_SOURCES .. BACKUP_S3_PATH (13; BACKUP_ENCRYPT_KEY only when set)
//   volume restore   the volume backup's, then RESTORE_ARCHIVE, then FORCE_RESTORE=true
//   database backup  DB_USER .. DB_PORT, the archive and object-store variables
//   database restore the database backup's, then FORCE_RESTORE=true, then RESTORE_ARCHIVE
//
// BACKUP_S3_SECRET_KEY, BACKUP_ENCRYPT_KEY and DB_PASSWORD are secrets: the images take them
// as variables, so never log a variable list or a container configuration. SecretsOf() names
// them for masking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/reflect/record.hpp"

namespace kestovan::backup::backupfunctions {

using reflect::kEmbedded;
using reflect::kRequired;

// The archive and object-store variables, the same in every backup and restore.
#define KESTOVAN_FIELDS_ArchiveStoreInfo(X)                                      \
  X(std::string, CompressionFormat, "", kRequired, "ARCHIVE_COMPRESSION_FORMAT") \
  X(int32_t, ArchiveRetentionDays, "", kRequired, "ARCHIVE_RETENTION")           \
  X(std::string, EncryptKey, "", kRequired, "BACKUP_ENCRYPT_KEY,omitempty")      \
  X(std::string, S3Provider, "", kRequired, "BACKUP_S3_PROVIDER")                \
  X(std::string, S3Region, "", kRequired, "BACKUP_S3_REGION")                    \
  X(std::string, S3Endpoint, "", kRequired, "BACKUP_S3_ENDPOINT")                \
  X(std::string, S3AccessKeyID, "", kRequired, "BACKUP_S3_ACCESS_KEY")           \
  X(std::string, S3SecretAccessKey, "", kRequired, "BACKUP_S3_SECRET_KEY")       \
  X(std::string, S3Bucket, "", kRequired, "BACKUP_S3_BUCKET")                    \
  X(std::string, S3Path, "", kRequired, "BACKUP_S3_PATH")
KESTOVAN_ENV_RECORD(ArchiveStoreInfo);

struct VolumeStandardBackupInfo {
  static constexpr std::string_view kTypeName = "VolumeStandardBackupInfo";
  std::string BackupSources;      // the volume's mount path in the container
  std::string BackupServiceName;  // resource id, "-", volume name
  std::string BackupRemoteDir;
  ArchiveStoreInfo Store;

  static constexpr auto Fields() {
    using S = VolumeStandardBackupInfo;
    return std::tuple{
        reflect::Field<S, std::string>{"BackupSources", "", &S::BackupSources, kRequired,
                                       "BACKUP_SOURCES"},
        reflect::Field<S, std::string>{"BackupServiceName", "", &S::BackupServiceName, kRequired,
                                       "BACKUP_SERVICE_NAME"},
        reflect::Field<S, std::string>{"BackupRemoteDir", "", &S::BackupRemoteDir, kRequired,
                                       "BACKUP_REMOTE_DIR"},
        reflect::Field<S, ArchiveStoreInfo>{"Store", "", &S::Store, kEmbedded},
    };
  }
};

struct VolumeStandardRestoreInfo {
  static constexpr std::string_view kTypeName = "VolumeStandardRestoreInfo";
  VolumeStandardBackupInfo Backup;
  std::string RestoreArchive;
  bool ForceRestore = false;

  static constexpr auto Fields() {
    using S = VolumeStandardRestoreInfo;
    return std::tuple{
        reflect::Field<S, VolumeStandardBackupInfo>{"Backup", "", &S::Backup, kEmbedded},
        reflect::Field<S, std::string>{"RestoreArchive", "", &S::RestoreArchive, kRequired,
                                       "RESTORE_ARCHIVE,omitempty"},
        reflect::Field<S, bool>{"ForceRestore", "", &S::ForceRestore, kRequired,
                                "FORCE_RESTORE,omitempty"},
    };
  }
};

struct DatabaseStandardBackupInfo {
  static constexpr std::string_view kTypeName = "DatabaseStandardBackupInfo";
  std::string BackupImage;  // selects the image; no variable
  std::string DatabaseUser;
  std::string DatabasePassword;
  std::string DatabaseNames;
  std::string DatabaseHost;
  int32_t DatabasePort = 0;
  ArchiveStoreInfo Store;

  static constexpr auto Fields() {
    using S = DatabaseStandardBackupInfo;
    return std::tuple{
        reflect::Field<S, std::string>{"DatabaseUser", "", &S::DatabaseUser, kRequired, "DB_USER"},
        reflect::Field<S, std::string>{"DatabasePassword", "", &S::DatabasePassword, kRequired,
                                       "DB_PASSWORD"},
        reflect::Field<S, std::string>{"DatabaseNames", "", &S::DatabaseNames, kRequired,
                                       "DB_NAMES"},
        reflect::Field<S, std::string>{"DatabaseHost", "", &S::DatabaseHost, kRequired, "DB_HOST"},
        reflect::Field<S, int32_t>{"DatabasePort", "", &S::DatabasePort, kRequired, "DB_PORT"},
        reflect::Field<S, ArchiveStoreInfo>{"Store", "", &S::Store, kEmbedded},
    };
  }
};

struct DatabaseStandardRestoreInfo {
  static constexpr std::string_view kTypeName = "DatabaseStandardRestoreInfo";
  DatabaseStandardBackupInfo Backup;
  bool ForceRestore = false;
  std::string RestoreArchive;

  static constexpr auto Fields() {
    using S = DatabaseStandardRestoreInfo;
    return std::tuple{
        reflect::Field<S, DatabaseStandardBackupInfo>{"Backup", "", &S::Backup, kEmbedded},
        reflect::Field<S, bool>{"ForceRestore", "", &S::ForceRestore, kRequired,
                                "FORCE_RESTORE,omitempty"},
        reflect::Field<S, std::string>{"RestoreArchive", "", &S::RestoreArchive, kRequired,
                                       "RESTORE_ARCHIVE,omitempty"},
    };
  }
};

// The secrets a record hands to its container (empty ones left out).
std::vector<std::string_view> SecretsOf(const VolumeStandardBackupInfo& info);
std::vector<std::string_view> SecretsOf(const VolumeStandardRestoreInfo& info);
std::vector<std::string_view> SecretsOf(const DatabaseStandardBackupInfo& info);
std::vector<std::string_view> SecretsOf(const DatabaseStandardRestoreInfo& info);

}  // namespace kestovan::backup::backupfunctions
