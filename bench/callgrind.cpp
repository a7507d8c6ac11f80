/*
 * Drives callgrind from outside the measured process: a child started with the built command line
 * is steered by pid through callgrind_control, and its counts are read back from the profile
 * files, whose names tie the steps together.
 */
#include "bench/callgrind.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/support/process/child_process.hpp"

namespace kestovan::bench {
namespace {

void Control(const std::string& option, pid_t pid) {
  auto result = startup::RunInheriting({"callgrind_control", option, std::to_string(pid)});
  if (result.status != 0) {
    throw std::runtime_error("callgrind_control " + option + " failed: " + result.err);
  }
}

// The profiles of `pid` written so far: "callgrind.out.<pid>.<n>", n counting from 1.
std::filesystem::path Profile(const std::filesystem::path& dir, pid_t pid, int n) {
  return dir / ("callgrind.out." + std::to_string(pid) + "." + std::to_string(n));
}

}  // namespace

Callgrind::Callgrind(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::pair<std::string, std::vector<std::string>> Callgrind::Command(
    const std::string& binary, const std::vector<std::string>& args) const {
  // Valgrind replaces %p with the child's pid, which gives the names Profile() looks for.
  std::vector<std::string> full = {"--tool=callgrind", "--instr-atstart=no",
                                   "--callgrind-out-file=" + (dir_ / "callgrind.out.%p").string(),
                                   binary};
  full.insert(full.end(), args.begin(), args.end());
  return {"/usr/bin/valgrind", full};
}

void Callgrind::Begin(pid_t pid) const {
  Control("--instr=on", pid);
  Control("--zero", pid);
}

uint64_t Callgrind::End(pid_t pid) const {
  // Taken before the dump, the first free number is the one the dump will write: with .1 and .2
  // present, n is 3. Earlier profiles must therefore stay in place while the process runs.
  int n = 1;
  while (std::filesystem::exists(Profile(dir_, pid, n))) ++n;
  Control("--dump", pid);
  std::ifstream profile(Profile(dir_, pid, n));
  for (std::string line; std::getline(profile, line);) {
    // "totals: 1234" gives 1234; a missing file yields no lines and ends in the throw below.
    if (line.starts_with("totals: ")) return std::stoull(line.substr(8));
  }
  throw std::runtime_error("callgrind wrote no profile " + Profile(dir_, pid, n).string());
}

}  // namespace kestovan::bench
