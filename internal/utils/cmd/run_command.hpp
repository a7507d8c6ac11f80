// internal/utils/cmd/run_command.hpp
//
// Runs host commands. RunCommand runs one command line through the configured shell:
// $SHELL_CMD when it is set and not empty (read once, at the first command), else
// "/usr/bin/bash", with the arguments "-c" and the line. The
// child gets the worker's environment and working directory, an empty standard input, every
// signal at its default disposition and an empty signal mask (whatever the worker itself
// ignores or blocks). Both outputs are read to their end concurrently, so that a child filling
// one pipe never stalls on the other, and each is kept up to `output_limit` bytes (the rest
// is counted, not kept). A caller that reads results out of the standard output passes
// `on_output_line`, which sees every line as it streams by, whatever the limit drops.
//
// Every command leads a process group of its own, so that whatever it starts ends with it:
// once its `time_limit` passes the whole group is killed and the result is a time-out error,
// also when a program the command started still holds its outputs open. Until a command is
// reaped it is known to KillCommandsAtExit, which the process's stop calls before the process
// ends.
//
// Values from the orchestrator go into the line only through ShellQuote, and a line or an
// output that may hold a secret is logged only through MaskSecrets (shell.hpp).
// Thread-safe: any number of tasks may run commands at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::cmd {

// What a result keeps of each output unless the options say otherwise (1 MiB).
inline constexpr size_t kDefaultOutputLimit = 1u << 20;

// The descriptor under which a command holds the lock it is handed (the first after the
// standard ones).
inline constexpr int kHeldLockFd = 3;

struct CommandOptions {
  // Past this the command's process group is killed; zero means no limit.
  std::chrono::nanoseconds time_limit{0};
  // A backup or restore program, which KillCommandsAtExit leaves running: cut short, it would
  // leave a half-made archive or a half-restored volume.
  bool outlives_worker = false;
  // A locked descriptor (a metadata::ResourceLock's) that this command alone inherits, as
  // descriptor kHeldLockFd: the lock stays held until the command and everything it started
  // have ended. -1: none. Every other descriptor of the worker is close-on-exec.
  int held_lock_fd = -1;
  // Called on the calling thread with each line of standard output (without its "\n"; a last
  // line without one when the output ends). A line longer than `output_limit` is cut there.
  std::function<void(std::string_view line)> on_output_line{};
  size_t output_limit = kDefaultOutputLimit;
};

struct CommandResult {
  // nullopt when the shell ended with status 0; otherwise "exit status N", "signal: killed"
  // (the signal's description, with " (core dumped)" when it left a core), "timed out after
  // 5m0s" (kind kTimeout) once the time limit passed, or the failure to start the shell
  // ("fork/exec /usr/bin/bash: no such file or directory").
  std::optional<Error> error;
  std::string output;               // standard output, at most the options' output_limit bytes
  std::string error_output;         // standard error, as well
  size_t output_dropped = 0;        // bytes of standard output beyond the limit
  size_t error_output_dropped = 0;  // bytes of standard error beyond the limit

  bool ok() const { return !error.has_value(); }
};

CommandResult RunCommand(std::string_view command_line, const CommandOptions& options = {});

// Runs `program` (looked up in PATH) with `args` as its argument list, no shell, its outputs
// on the worker's own standard output and standard error, and waits for it, in a process
// group of its own killed once `time_limit` (zero: none) passes. Fails with the CommandResult
// error texts (a non-zero exit status is an error).
Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::nanoseconds time_limit = {});

// For the end of the process: kills the process group of every command still running, except
// those that outlive the worker, and of every command started from now on. The callers of the
// commands it kills never get their results back (their tasks wait for the process to end):
// they would take the kill for their step's failure and report it.
void KillCommandsAtExit();

}  // namespace kestovan::cmd
