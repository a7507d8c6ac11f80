// tests/support/e2e/harness.hpp
//
// The worker binary in the provisioner or monitoring role against the fake orchestrator:
// a temporary directory with stub host commands that record their arguments one per line,
// the child process, waits on files and recorded requests, and the environment group list the
// platform roles follow as a stream line. Each wait has a generous bound only so that a broken
// test fails instead of hanging.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::WaitUntil;

using test_support::ReadFile;

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("kestovan-e2e") {}

  // A shell script named `name` made of `body`, executable.
  fs::path Script(const std::string& name, const std::string& body) const {
    fs::path script = path() / name;
    std::ofstream(script) << "#!/bin/sh\n" << body;
    ::chmod(script.c_str(), 0755);
    return script;
  }
};

// A stub host command: appends "--- call" and then each argument on a line of its own to
// `<name>.args`, holding an exclusive lock on that file for the whole record so that
// concurrent calls never interleave their lines. With `gate` it waits for the file
// `<name>.release` before ending; `exit` and `stderr` set its status and what it writes on
// standard error.
inline fs::path RecordingCommand(const TempDir& dir, const std::string& name, bool gate = false,
                                 int exit = 0, const std::string& stderr_text = "") {
  std::string body =
      "log='" + (dir / (name + ".args")).string() + "'\n" +
      "{ flock 9; echo '--- call'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
      "9>> \"$log\" >&9\n";
  if (gate) {
    body += "while [ ! -e '" + (dir / (name + ".release")).string() + "' ]; do sleep 0.02; done\n";
  }
  if (!stderr_text.empty()) body += "printf '%s' \"" + stderr_text + "\" >&2\n";
  body += "exit " + std::to_string(exit) + "\n";
  return dir.Script(name, body);
}

// A stub SPIRE agent launch script that appends "call <arguments>" to `calls` on every call
// and fails on the first one only ("agent down" on standard error).
inline fs::path AgentFailingOnce(const TempDir& dir, const fs::path& calls) {
  return dir.Script("agent", "echo \"call $*\" >> '" + calls.string() + "'\n" + "[ \"$(wc -l < '" +
                                 calls.string() + "')\" -ge 2 ] || " +
                                 "{ echo 'agent down' >&2; exit 1; }\n");
}

// The calls recorded by RecordingCommand: each one's arguments.
inline std::vector<std::vector<std::string>> RecordedCalls(const fs::path& args_file) {
  std::vector<std::vector<std::string>> calls;
  for (const auto& line : ReadLines(args_file)) {
    if (line == "--- call") {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().push_back(line);
    }
  }
  return calls;
}

// The first recorded request with this method and path, waiting for it.
inline std::optional<fake::Request> WaitForRequest(const fake::FakeOrchestrator& orchestrator,
                                                   std::string_view method, std::string_view path,
                                                   size_t nth = 1) {
  std::optional<fake::Request> found;
  WaitUntil([&] {
    size_t seen = 0;
    for (const auto& request : orchestrator.Requests()) {
      if (request.method == method && request.Path() == path && ++seen == nth) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

inline size_t CountRequests(const fake::FakeOrchestrator& orchestrator, std::string_view method,
                            std::string_view path) {
  size_t n = 0;
  for (const auto& request : orchestrator.Requests()) {
    n += request.method == method && request.Path() == path;
  }
  return n;
}

// The event-stream line of an environment group list with `entries`, the message the
// provisioner and monitoring roles follow.
inline std::string EnvironmentGroupServersLine(const std::vector<nlohmann::json>& entries) {
  return "data: " + nlohmann::json{{"environmentGroupServers", entries}}.dump() + "\n";
}

inline size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace kestovan::e2e
