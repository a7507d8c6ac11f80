// tests/support/monitoring/fake_engine_test.hpp
//
// Tests only: the fixture of a monitoring component's run against a recording engine
// (docker::FakeProxyEngine): a data directory of its own, the platform registry
// "registry.test" with the built-in image names and versions, no SPIRE socket directory, and
// the process log captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "internal/metadata/settings.hpp"
#include "tests/support/docker/proxy/envoy_proxy_test_fake.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/monitoring_engine_test.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::monitoring::testing {

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTOVAN_DATA_DIR", dir_.path().c_str(), 1);
    metadata::Init();
    unsetenv("SPIRE_AGENT_SOCKET_DIR");
    setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
    for (const char* kind : kComponentImageKinds) {
      const std::string variable = std::string("KESTOVAN_DOCKER_") + kind + "_IMAGE";
      unsetenv(variable.c_str());
      unsetenv((variable + "_VERSION").c_str());
    }
  }

  // <data dir>/volumes/<name>, the host directory of container `name`.
  std::filesystem::path VolumeDir(const std::string& name) const { return dir_ / "volumes" / name; }

  test_support::TempDir dir_;
  std::shared_ptr<docker::FakeProxyEngine> engine_ = std::make_shared<docker::FakeProxyEngine>();
  test_support::LogCapture logs_;
};

}  // namespace kestovan::monitoring::testing
