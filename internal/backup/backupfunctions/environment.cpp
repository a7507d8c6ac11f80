/*
 * Lists the secret values that a run's record carries, for masking them in text. A restore record
 * adds none of its own and answers with those of its embedded backup. The results are views into
 * the record's strings, so the record must outlive them unchanged.
 */
#include "internal/backup/backupfunctions/environment.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

// Keeps the given order: keys "SK" and "EK" come out as SK, then EK.
std::vector<std::string_view> NonEmpty(std::initializer_list<std::string_view> values) {
  std::vector<std::string_view> out;
  for (std::string_view value : values) {
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> SecretsOf(const VolumeStandardBackupInfo& info) {
  return NonEmpty({info.Store.S3SecretAccessKey, info.Store.EncryptKey});
}
std::vector<std::string_view> SecretsOf(const VolumeStandardRestoreInfo& info) {
  return SecretsOf(info.Backup);
}
std::vector<std::string_view> SecretsOf(const DatabaseStandardBackupInfo& info) {
  return NonEmpty({info.Store.S3SecretAccessKey, info.Store.EncryptKey, info.DatabasePassword});
}
std::vector<std::string_view> SecretsOf(const DatabaseStandardRestoreInfo& info) {
  return SecretsOf(info.Backup);
}

}  // namespace kestovan::backup::backupfunctions
