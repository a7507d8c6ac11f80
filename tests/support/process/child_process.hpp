// tests/support/process/child_process.hpp
//
// Tests only: a program run as a child process with exactly the given arguments and
// environment (nothing inherited), default signal dispositions, an empty signal mask and
// standard input on /dev/null. Both outputs are read concurrently so neither pipe can fill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::startup {

struct ChildResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number when a signal ended the child
};

class ChildProcess {
 public:
  // Starts `path` with argv[0] = `path`, then `args`; `env` holds "NAME=value" entries.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Reads until standard error holds `needle` `occurrences` times (true), or both outputs
  // ended or `bound` passed (false).
  bool WaitForStderr(std::string_view needle, size_t occurrences = 1,
                     std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Standard error as read so far (by WaitForStderr or Wait).
  const std::string& Stderr() const { return result_.err; }
  void Signal(int signo);
  // Reads both outputs to their end and reaps the child.
  ChildResult Wait();

 private:
  // Reads what is there, waiting up to `timeout_ms` (-1: for ever); false once both ended.
  bool ReadSome(int timeout_ms = -1);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildResult result_;
};

// Runs the program to its end.
ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

// RunChild of argv[0] (looked up on PATH when it names no folder) with the rest of `argv`, in
// this process's own environment. Throws std::runtime_error when it cannot be started.
ChildResult RunInheriting(const std::vector<std::string>& argv);

// Whether process `pid` runs no more: gone, or a zombie nobody reaped yet.
bool ProcessEnded(pid_t pid);

}  // namespace kestovan::startup
