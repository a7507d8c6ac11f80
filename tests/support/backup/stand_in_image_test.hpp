// tests/support/backup/stand_in_image_test.hpp
//
// Tests only: the fixture of the tests that run backup and restore containers for real, the
// stand-in backup image (tests/support/stub-images/backup-volumes, under a tag of its own) on
// the engine against the test object store. The engine fixture's data directory, HOME and
// run token come with it; the image is pulled and kept from clean-ups, the store's account is
// `store_`, and rclone on this host reaches the store as the remote "check:".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "internal/backup/backupfunctions/containers.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::backup::testing {

inline constexpr char kStandInTag[] = "4.0.0-stub";

class StandInImageTest : public docker::testing::EngineCoreTest {
 protected:
  void SetUp() override {
    EngineCoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    KESTOVAN_REQUIRE_OBJECT_STORE(store);
    store_ = store;
    unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE");
    setenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION", kStandInTag, 1);
    // A local copy older than the test registry's would run without being pulled.
    KeepImage(backupfunctions::VolumeBackupImage());
  }
  void TearDown() override {
    unsetenv("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS");
    unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION");
    EngineCoreTest::TearDown();
  }

  // The host part of the endpoint containers reach the store at.
  std::string BridgeAddress() const {
    const std::string hostPort =
        store_.container_endpoint.substr(store_.container_endpoint.find("://") + 3);
    return hostPort.substr(0, hostPort.rfind(':'));
  }

  // rclone on this host with the store as the remote "check:".
  harness::ProgramResult Rclone(std::vector<std::string> args) const {
    return harness::RcloneOnStore(store_, std::move(args));
  }

  harness::ObjectStoreAccess store_;
};

}  // namespace kestovan::backup::testing
