// tests/support/backup/test_environment.hpp
//
// Tests only: what every backup test program needs once: a request time limit shorter than the
// worker's (it also bounds the engine's calls, so it leaves room for a loaded engine starting a
// container), a data directory and HOME of its own (the persistent shared volume root and rclone's
// configuration live under HOME), and no AWS_CA_BUNDLE, which this machine's environment sets and
// rclone's S3 client refuses. Registered once however many files of a program include it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "internal/metadata/settings.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup {

class BackupTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("KESTOVAN_REQUEST_TIMEOUT_SECONDS", "30", 1);
    home_ = std::make_unique<test_support::TempDir>("backup-test-home");
    setenv("HOME", home_->path().c_str(), 1);
    unsetenv("KESTOVAN_DATA_DIR");
    unsetenv("RCLONE_CONFIG");
    unsetenv("AWS_CA_BUNDLE");
    metadata::Init();
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<test_support::TempDir> home_;
};

inline const ::testing::Environment* const kBackupTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new BackupTestEnvironment);

}  // namespace kestovan::backup
