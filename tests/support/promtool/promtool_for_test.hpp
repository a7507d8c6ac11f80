// tests/support/promtool/promtool_for_test.hpp
//
// Tests only: checks a rendered rules file with Prometheus' own checker, `promtool check
// rules` (Debian package prometheus). Where promtool is missing the test is skipped on a
// developer machine and fails under CI (CI=true).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "internal/utils/cmd/shell.hpp"

namespace kestovan::monitoringworker {

inline bool PromtoolAvailable() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Use as the first statement of a test that needs promtool.
#define KESTOVAN_REQUIRE_PROMTOOL()                                                    \
  do {                                                                                 \
    if (!::kestovan::monitoringworker::PromtoolAvailable()) {                          \
      if (::kestovan::monitoringworker::InCi()) FAIL() << "promtool is not installed"; \
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";         \
    }                                                                                  \
  } while (0)

struct PromtoolOutcome {
  bool ok = false;
  std::string output;
};

// `path` is a file the test made.
inline PromtoolOutcome PromtoolCheckRules(const std::string& path) {
  PromtoolOutcome outcome;
  const std::string line = "promtool check rules " + cmd::ShellQuote(path) + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  int status = ::pclose(pipe);
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace kestovan::monitoringworker
