// tests/support/promtool/promtool_for_test.hpp
//
// Tests only: checks rendered Prometheus files with Prometheus' own checker (Debian package
// prometheus): `promtool check rules`, `promtool check config` (which also checks the rule files
// the configuration names) and `promtool test rules` (alerts evaluated over input series).
// Where promtool is missing the test is skipped on a developer machine and fails under CI
// (CI=true).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "internal/utils/cmd/shell.hpp"
#include "tests/support/host_peers/require.hpp"

namespace kestovan::monitoringworker {

// Use as the first statement of a test that needs promtool.
#define KESTOVAN_REQUIRE_PROMTOOL() \
  KESTOVAN_REQUIRE_PEER(::kestovan::host_peers::ProgramMissing("promtool", "prometheus"))

struct PromtoolOutcome {
  bool ok = false;
  std::string output;
};

// Runs `promtool <command> <path>`; `path` is a file the test made.
inline PromtoolOutcome RunPromtool(const std::string& command, const std::string& path) {
  PromtoolOutcome outcome;
  const std::string line = "promtool " + command + " " + cmd::ShellQuote(path) + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  int status = ::pclose(pipe);
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

inline PromtoolOutcome PromtoolCheckRules(const std::string& path) {
  return RunPromtool("check rules", path);
}
inline PromtoolOutcome PromtoolCheckConfig(const std::string& path) {
  return RunPromtool("check config", path);
}
inline PromtoolOutcome PromtoolTestRules(const std::string& path) {
  return RunPromtool("test rules", path);
}

}  // namespace kestovan::monitoringworker
