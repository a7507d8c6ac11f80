/*
 * Starts a program as a child and measures it from outside: memory through /proc, CPU time through
 * the clock of its pid, and progress by counting text in its log. The pid ties the methods
 * together: the constructor sets it, the readings use it, and Stop reaps the child and sets it to
 * -1, which leaves the destructor nothing to do. Readings therefore belong before Stop.
 */
#include "bench/worker_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/process/spawn.hpp"

namespace kestovan::bench {

WorkerProcess::WorkerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, std::filesystem::path log)
    : log_(std::move(log)) {
  started_ = std::chrono::steady_clock::now();
  pid_ = startup::SpawnLogged(binary, args, env, log_.string());
}

WorkerProcess::~WorkerProcess() {
  // The guard matters: kill() with pid -1 signals every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child so that no zombie is left, and waits again when a signal interrupts the wait.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

namespace {

// The number after "<field>:" in a /proc file of "name: value" lines, or -1.
long ProcField(const std::string& path, std::string_view field) {
  std::ifstream file(path);
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(file, line);) {
    // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace

long WorkerProcess::Status(std::string_view field) const {
  return ProcField("/proc/" + std::to_string(pid_) + "/status", field);
}

long WorkerProcess::PrivateKiB() const {
  const std::string rollup = "/proc/" + std::to_string(pid_) + "/smaps_rollup";
  const long clean = ProcField(rollup, "Private_Clean");
  const long dirty = ProcField(rollup, "Private_Dirty");
  return clean < 0 || dirty < 0 ? -1 : clean + dirty;
}

WorkerProcess::Code WorkerProcess::ResidentCode() const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::error_code error;
  const std::string binary = std::filesystem::read_symlink(proc + "/exe", error).string();
  std::ifstream smaps(proc + "/smaps");
  if (error || !smaps) return {};
  // A mapping's header line ("start-end perms offset dev inode [path]") precedes its fields.
  Code code{0, 0};
  bool executable = false;
  bool ofBinary = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms;
    // A header has a dash in its first word and four permission letters in its second, such as
    // "r-xp". In a field line the second word is the value.
    if (perms.size() == 4 && range.find('-') != std::string::npos) {
      fields >> offset >> device >> inode >> path;
      // Both flags hold until the next header, so the Rss line below is counted for the right
      // mapping.
      executable = perms[2] == 'x';
      ofBinary = path == binary;
    } else if (executable && range == "Rss:") {
      const long kib = std::stol(perms);
      code.totalKiB += kib;
      if (ofBinary) code.binaryKiB += kib;
    }
  }
  return code;
}

std::chrono::nanoseconds WorkerProcess::Cpu() const {
  clockid_t clock;
  timespec now{};
  if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
    return std::chrono::nanoseconds(-1);
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

size_t WorkerProcess::LogCount(std::string_view needle) const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  size_t count = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa".
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

int WorkerProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The pid is free for reuse once reaped, so neither a second Stop nor the destructor may signal
  // it.
  pid_ = -1;
  // A child ended by SIGTERM (15) gives 143.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace kestovan::bench
