/*
 * Runs a program with its input from /dev/null and captures both output streams through pipes.
 * ReadSome does the reading for WaitForStderr and Wait and gathers the text in result_, so output
 * read while waiting for a marker is still in the final result. Wait reads both pipes to their end
 * before it reaps the child, because a child blocked on a full pipe could not exit.
 */
#include "tests/support/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "internal/base/sys_text.hpp"
#include "tests/support/process/spawn.hpp"

extern char** environ;

namespace kestovan::startup {
namespace {

// Reports errno, so it suits only calls that set it, checked straight away.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + ErrnoText(errno));
}

// `program` itself when it names a folder or is on no folder of PATH (starting it then fails).
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (program.find('/') != std::string::npos || path == nullptr) return program;
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry means the current folder: with "/bin::/x", "tool" is tried as
    // "/bin/tool", "./tool" and "/x/tool".
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back end of file. The dup2 copies on 1 and 2 do not carry the flag, so this child keeps
  // those.
  Check(::pipe2(out_pipe, O_CLOEXEC) == 0 && ::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  try {
    pid_ = Spawn(path, args, env, actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw;
  }
  // The parent must drop its write ends too, or its reads would never see end of file and Wait
  // would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  // Wait sets pid_ to -1, and kill with -1 would signal every process this one may signal, so the
  // guard is essential.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

// Returns false only when both pipes have ended. A timeout also gives true, so a caller with a
// time limit must check its own clock.
bool ChildProcess::ReadSome(int timeout_ms) {
  pollfd fds[2];
  std::string* sinks[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) {
    fds[n] = {out_fd_, POLLIN, 0};
    sinks[n++] = &result_.out;
  }
  if (err_fd_ >= 0) {
    fds[n] = {err_fd_, POLLIN, 0};
    sinks[n++] = &result_.err;
  }
  if (n == 0) return false;
  if (::poll(fds, n, timeout_ms) < 0) return true;  // interrupted: try again
  for (nfds_t i = 0; i < n; ++i) {
    // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP; the
    // read then returns 0 and the pipe is retired.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (fds[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

// Counts matches in all stderr text since the start, not since the last call, so waiting for a
// second marker needs `occurrences` 2. Matches do not overlap: "aa" occurs twice in "aaaa".
bool ChildProcess::WaitForStderr(std::string_view needle, size_t occurrences,
                                 std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto seen = [&] {
    size_t count = 0;
    for (size_t at = result_.err.find(needle); at != std::string::npos;
         at = result_.err.find(needle, at + needle.size())) {
      ++count;
    }
    return count >= occurrences;
  };
  while (!seen()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Short waits let the deadline be checked even when the child is silent.
    if (!ReadSome(100)) return false;
  }
  return true;
}

void ChildProcess::Signal(int signo) { ::kill(pid_, signo); }

ChildResult ChildProcess::Wait() {
  while (ReadSome()) {
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 128 + 9 =
  // 137.
  result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result_;
}

ChildResult RunChild(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  return ChildProcess(path, args, env).Wait();
}

ChildResult RunInheriting(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return RunChild(FindOnPath(argv[0]), {argv.begin() + 1, argv.end()}, env);
}

// A zombie counts as ended although its /proc entry remains until it is reaped. When the entry is
// gone the text is empty and no parenthesis is found.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the name, which is in parentheses and may hold any character.
  const size_t name_end = text.rfind(')');
  // For "42 (a) b) S 1" the last parenthesis starts ") S ", so the process still runs.
  return name_end == std::string::npos || text.compare(name_end, 4, ") Z ") == 0;
}

}  // namespace kestovan::startup
