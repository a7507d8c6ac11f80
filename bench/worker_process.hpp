// bench/worker_process.hpp
//
// The worker binary as a measured child process: started with exactly the given arguments and
// environment, both outputs appended to one log file (so a chatty worker never blocks on a
// full pipe while the benchmark measures), and read back for its resident memory and its CPU
// time. The CPU time is the kernel's precise figure for the whole process, threads that have
// ended included (the process CPU clock of clock_getcpuclockid), not the 10 ms ticks of
// /proc/<pid>/stat. The destructor kills a child still running.
//
// Resident memory is mostly code: the kernel maps a file's pages around each one touched (up
// to a whole large folio of the page cache), so the start-up code of the binary and of its
// libraries stays resident, shared with the page cache, long after it last ran. ResidentCode
// tells that part apart from the memory the worker itself holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::bench {

class WorkerProcess {
 public:
  WorkerProcess(const std::string& binary, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::filesystem::path log);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // When the process was started (just before the exec).
  std::chrono::steady_clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }
  // A number field of /proc/<pid>/status ("VmRSS", "RssAnon", "RssFile" in KiB, "Threads"),
  // or -1 once the process is gone.
  long Status(std::string_view field) const;
  // Resident memory in KiB.
  long RssKiB() const { return Status("VmRSS"); }
  // The part of it no other process shares (its heap and stacks, and the pages of its files
  // that no other process has mapped), in KiB, or -1 once the process is gone.
  long PrivateKiB() const;
  // Resident pages of the executable mappings, in KiB: all of them and those of the binary
  // itself; {-1, -1} once the process is gone.
  struct Code {
    long totalKiB = -1;
    long binaryKiB = -1;
  };
  Code ResidentCode() const;
  // CPU time of the whole process so far.
  std::chrono::nanoseconds Cpu() const;
  // How many times the log holds `needle`.
  size_t LogCount(std::string_view needle) const;
  // SIGTERM, then waits for the exit: the exit status (128 + signal when a signal ended it).
  int Stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kestovan::bench
