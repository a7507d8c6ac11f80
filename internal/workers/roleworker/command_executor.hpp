// internal/workers/roleworker/command_executor.hpp
//
// How the provisioner and monitoring roles run their configured host commands: a shell line,
// which the operator's settings give. Each of those modules names this pair as its own
// `CommandExecutor` and `CommandExecutorImpl`; tests put a recording executor in its place.
// ShellCommandExecutorImpl runs the line with RunCommand (the configured shell with "-c"), so
// values in the line must already be quoted with ShellQuote, within the time limit the role
// gives it (past it the command's process group is killed and the time-out is its error). A
// program with an argument list and no shell is the container engine's docker::CommandExecutor,
// a contract of its own.
// Thread-safe: ShellCommandExecutorImpl holds only its time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::roleworker {

// What a command gave back: its error (absent on success) and both outputs, each of which an
// executor may leave absent.
struct CommandOutput {
  std::optional<Error> error;
  std::optional<std::string> output;
  std::optional<std::string> error_output;
  // The standard error output kept only its first bytes (the rest was dropped).
  bool error_output_cut = false;
};

class ShellCommandExecutor {
 public:
  virtual ~ShellCommandExecutor() = default;
  virtual CommandOutput ExecuteCommand(std::string_view commandLine) = 0;
};

class ShellCommandExecutorImpl final : public ShellCommandExecutor {
 public:
  explicit ShellCommandExecutorImpl(std::chrono::nanoseconds timeLimit) : timeLimit_(timeLimit) {}
  CommandOutput ExecuteCommand(std::string_view commandLine) override;

 private:
  const std::chrono::nanoseconds timeLimit_;
};

// An output as the roles' log lines and reports show it: the text through redact::Secrets, or
// "<nil>" when none came back.
std::string OutputText(const std::optional<std::string>& output);

}  // namespace kestovan::roleworker
