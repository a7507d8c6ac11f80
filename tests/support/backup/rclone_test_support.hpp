// tests/support/backup/rclone_test_support.hpp
//
// Tests only: rclone as the tests drive it, by argument list (never through the shell), and
// the object store account of the test services as an S3Info.
#pragma once

#include <string>
#include <vector>

#include "internal/backup/object_storage.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::backup {

inline harness::ProgramResult Rclone(std::vector<std::string> args) {
  args.insert(args.begin(), "rclone");
  return harness::RunProgram(args);
}

inline S3Info TestStoreInfo(const harness::ObjectStoreAccess& store, const std::string& path) {
  S3Info info;
  info.Provider = kS3ProviderOther;
  info.Bucket = store.bucket;
  info.Region = "us-east-1";
  info.Endpoint = store.endpoint;
  info.AccessKeyID = store.access_key;
  info.SecretAccessKey = store.secret_key;
  info.Path = path;
  return info;
}

}  // namespace kestovan::backup
