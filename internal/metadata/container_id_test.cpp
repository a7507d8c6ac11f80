#include "internal/metadata/container_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::metadata {
namespace {

struct NameCase {
  std::string name;
  bool accepted;
};

TEST(IsKestovanContainerIdTest, Grammar) {
  const NameCase cases[] = {
      {"0a1b2c3d-web-1f2e3d4c", true},
      {"0a1b2c3d-web-api-1f2e3d4c", true},
      {"0a1b2c3d--1f2e3d4c", true},  // an empty middle part still counts
      {"0a1b2c3d-1f2e3d4c", false},  // two parts
      {"0A1B2C3D-web-1f2e3d4c", false},
      {"0a1b2c3d-web-1f2e3d4", false},
      {"0a1b2c3d-web-1f2e3d4cc", false},
      {"0a1b2c3g-web-1f2e3d4c", false},
      {"web", false},
      {"", false},
      {"0a1b2c3d-web-1f2e3d4c-side-task-envoy-proxy", true},
      {"0a1b2c3d-web-1f2e3d4c-side-task-git", true},
      {"0a1b2c3d-web-1f2e3d4c-side-task-", true},  // an empty part after "task" counts
      {"0a1b2c3d-web-1f2e3d4c-side-task", false},  // nothing after "task"
      {"0a1b2c3d-web-nothex8-side-task-envoy", false},
      {"0a1b2c3d-1f2e3d4c-side-task-envoy-proxy", true},
      {"1f2e3d4c-side-task-envoy-proxy-x", false},  // one part before "side"
      {"nothex8-web-1f2e3d4c-side-task-envoy", false},
      // The first "side","task" pair decides, even when a later one would pass.
      {"0a1b2c3d-web-side-task-1f2e3d4c-side-task-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKestovanContainerId(c.name), c.accepted) << c.name;
}

TEST(IsCronTest, Grammar) {
  const NameCase cases[] = {
      {"0a1b2c3d-job-cron-1f2e3d4c", true},     {"0a1b2c3d-db-cron-backup-1f2e3d4c", true},
      {"0a1b2c3d-a-b-cron-1f2e3d4c", true},     {"0a1b2c3d-cron-1f2e3d4c", false},  // three parts
      {"0a1b2c3d-cron-backup-1f2e3d4c", false},                                     // four parts
      {"0a1b2c3d-job-web-1f2e3d4c", false},     {"0a1b2c3d-job-cron-1F2E3D4C", false},
      {"0a1b2c3d-job-backup-1f2e3d4c", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCron(c.name), c.accepted) << c.name;
}

}  // namespace
}  // namespace kestovan::metadata
