// bench/callgrind.hpp
//
// Instruction counts of a child process run under valgrind's callgrind: on a shared machine
// they vary far less than CPU time, so they tell whether a change made the work smaller.
// Command() gives the command line that starts a program with instrumentation off (it runs
// several times slower than natively, but not the fifty times of instrumented code); Begin()
// switches it on and zeroes the counts, End() writes what was counted since as one profile
// file in the directory given (for callgrind_annotate) and returns its instruction total.
// Begin and End throw std::runtime_error when callgrind_control fails or no profile appears.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovan::bench {

class Callgrind {
 public:
  explicit Callgrind(std::filesystem::path dir);

  // The program and arguments that run `binary` with `args` under callgrind.
  std::pair<std::string, std::vector<std::string>> Command(
      const std::string& binary, const std::vector<std::string>& args) const;
  void Begin(pid_t pid) const;
  uint64_t End(pid_t pid) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kestovan::bench
