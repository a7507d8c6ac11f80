// tests/support/promtool/promtool_for_test.hpp
//
// Tests only: checks rendered Prometheus files with Prometheus' own checker (Debian package
// prometheus): `promtool check rules`, `promtool check config` (which also checks the rule files
// the configuration names) and `promtool test rules` (alerts evaluated over input series).
// Where promtool is missing the test is skipped on a developer machine and fails under CI
// (CI=true).
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "tests/support/host_peers/require.hpp"
#include "tests/support/process/child_process.hpp"

namespace kestovan::monitoringworker {

// Use as the first statement of a test that needs promtool.
#define KESTOVAN_REQUIRE_PROMTOOL() \
  KESTOVAN_REQUIRE_PEER(::kestovan::host_peers::ProgramMissing("promtool", "prometheus"))

struct PromtoolOutcome {
  bool ok = false;
  std::string output;
};

// Runs `promtool <command...> <path>`; `path` is a file the test made. `output` holds what
// promtool wrote, standard output then standard error.
inline PromtoolOutcome RunPromtool(std::vector<std::string> argv, const std::string& path) {
  argv.insert(argv.begin(), "promtool");
  argv.push_back(path);
  try {
    startup::ChildResult run = startup::RunInheriting(argv);
    return {.ok = run.status == 0, .output = run.out + run.err};
  } catch (const std::exception& e) {
    return {.ok = false, .output = e.what()};
  }
}

inline PromtoolOutcome PromtoolCheckRules(const std::string& path) {
  return RunPromtool({"check", "rules"}, path);
}
inline PromtoolOutcome PromtoolCheckConfig(const std::string& path) {
  return RunPromtool({"check", "config"}, path);
}
inline PromtoolOutcome PromtoolTestRules(const std::string& path) {
  return RunPromtool({"test", "rules"}, path);
}

}  // namespace kestovan::monitoringworker
