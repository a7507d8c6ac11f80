/*
 * Pins down how container names are taken apart, put together and turned into labels. The first
 * test runs a table of names through both side-task lookups, the second covers the replica uuid
 * and the git task name, and the last compares whole label maps and then single labels.
 */
#include "internal/docker/container/names.hpp"

#include <gtest/gtest.h>

namespace kestovan::docker {
namespace {

TEST(NamesTest, MainContainerAndSideTaskName) {
  struct Case {
    std::string name, main, side_task;
  };
  // Each row holds the input, the expected main container and the expected task name. Rows that
  // break the strict pattern expect the whole input back as main container, even where a task name
  // is still found. In the last row the newline counts as a character outside the pattern, because
  // RE2's "$" matches only at the very end of the text here.
  const Case cases[] = {
      {"0a1b2c3d-web-app-4e5f6a7b-side-task-envoy-proxy", "0a1b2c3d-web-app-4e5f6a7b",
       "envoy-proxy"},
      {"0a1b2c3d-web-app-4e5f6a7b", "0a1b2c3d-web-app-4e5f6a7b", ""},
      // A capital in the middle part: its own main container, yet a side-task name.
      {"0a1b2c3d-Web-4e5f6a7b-side-task-x", "0a1b2c3d-Web-4e5f6a7b-side-task-x", "x"},
      {"0a1b2c3d-web-4e5f6a7b-side-task-git-repo-4e5f6a7b", "0a1b2c3d-web-4e5f6a7b",
       "git-repo-4e5f6a7b"},
      // Twice: no side-task name; the greedy middle part takes the first occurrence in.
      {"0a1b2c3d-a-1f2e3d4c-side-task-b-1f2e3d4c-side-task-c",
       "0a1b2c3d-a-1f2e3d4c-side-task-b-1f2e3d4c", ""},
      {"0a1b2c3d-web-4e5f6a7b-side-task-", "0a1b2c3d-web-4e5f6a7b-side-task-", ""},
      {"0a1b2c3d-web-4e5f6a7b-side-task-a_b", "0a1b2c3d-web-4e5f6a7b-side-task-a_b", "a_b"},
      {"nginx-side-task-x", "nginx-side-task-x", "x"},
      {"0A1B2C3D-web-4e5f6a7b-side-task-x", "0A1B2C3D-web-4e5f6a7b-side-task-x", "x"},
      {"0a1b2c3d-web-4e5f6a7b-side-task-x\n", "0a1b2c3d-web-4e5f6a7b-side-task-x\n", "x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getMainFromSideTaskContainerId(c.name), c.main) << c.name;
    EXPECT_EQ(getSideTaskNameFromContainerId(c.name), c.side_task) << c.name;
  }
}

TEST(NamesTest, ReplicaUuidAndGitTask) {
  EXPECT_EQ(replicaUuidFromContainerId("0a1b2c3d-web-4e5f6a7b"), "4e5f6a7b");
  // Empty parts count: the last dash is at index 2 and "a-" before it still holds one, so the name
  // has three parts. "a-b" below has only two and is returned whole.
  EXPECT_EQ(replicaUuidFromContainerId("a--b"), "b");
  EXPECT_EQ(replicaUuidFromContainerId("a-b"), "a-b");
  EXPECT_EQ(replicaUuidFromContainerId("nginx"), "nginx");
  std::string git = gitSideTaskContainerId("0a1b2c3d-web-4e5f6a7b", "repo");
  EXPECT_EQ(git, "0a1b2c3d-web-4e5f6a7b-side-task-git-repo-4e5f6a7b");
  // The built name must lead back to its replica, or the main-container label of a git task would
  // point elsewhere.
  EXPECT_EQ(getMainFromSideTaskContainerId(git), "0a1b2c3d-web-4e5f6a7b");
}

TEST(NamesTest, LabelsOfAContainer) {
  // Filled by position, so the order of the LabelValues fields matters: Managed is false and
  // AggregateLogs true, which shows up a swap of the two.
  LabelValues values{"svc-uuid", "web", "env-uuid", "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy",
                     false,      true};
  EXPECT_EQ(ContainerLabels(values), (std::map<std::string, std::string>{
                                         {"io.kestovan.service-uuid", "svc-uuid"},
                                         {"io.kestovan.resource-id", "web"},
                                         {"io.kestovan.environment-uuid", "env-uuid"},
                                         {"io.kestovan.main-container-id", "0a1b2c3d-web-4e5f6a7b"},
                                         {"io.kestovan.managed", "false"},
                                         {"io.kestovan.aggregate-logs", "true"},
                                         {"io.kestovan.side-task-name", "envoy-proxy"},
                                     }));
  // A main container is its own main container and gets no side-task label.
  values.ContainerId = "0a1b2c3d-web-4e5f6a7b";
  values.Managed = true;
  auto labels = ContainerLabels(values);
  EXPECT_EQ(labels.count("io.kestovan.side-task-name"), 0u);
  EXPECT_EQ(labels.at("io.kestovan.main-container-id"), "0a1b2c3d-web-4e5f6a7b");
  EXPECT_EQ(labels.at("io.kestovan.managed"), "true");
}

}  // namespace
}  // namespace kestovan::docker
