// internal/utils/cmd/run_command.hpp
//
// Runs host commands. RunCommand runs one command line through the configured shell: $SHELL_CMD when it is set and not
// empty (read at every call), else "/usr/bin/bash", with the arguments "-c" and the line. The
// child gets the worker's environment and working directory, an empty standard input, every
// signal at its default disposition and an empty signal mask (whatever the worker itself
// ignores or blocks). Both outputs are captured separately and in full, read concurrently so
// that a child filling one pipe never stalls on the other. There is no time limit.
//
// Values from the orchestrator go into the line only through ShellQuote, and a line or an
// output that may hold a secret is logged only through MaskSecrets (shell.hpp).
// Thread-safe: any number of tasks may run commands at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::cmd {

struct CommandResult {
  // nullopt when the shell ended with status 0; otherwise "exit status N", "signal: killed"
  // (the signal's description, with " (core dumped)" when it left a core), or the failure
  // to start the shell ("fork/exec /usr/bin/bash: no such file or directory").
  std::optional<Error> error;
  std::string output;        // standard output
  std::string error_output;  // standard error

  bool ok() const { return !error.has_value(); }
};

CommandResult RunCommand(std::string_view command_line);

// Runs `program` (looked up in PATH) with `args` as its argument list, no shell, its outputs
// on the worker's own standard output and standard error, and waits for it. Fails with the
// CommandResult error texts (a non-zero exit status is an error).
Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestovan::cmd
