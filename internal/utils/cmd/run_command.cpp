#include "internal/utils/cmd/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace kestovan::cmd {
namespace {

constexpr const char* kDefaultShell = "/usr/bin/bash";

// Closes the descriptors it holds on every way out.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // O_CLOEXEC: a command started at the same time by another task must not inherit our end.
  bool Open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Spawn settings: a process group of its own, every signal back to its default disposition,
// nothing blocked, standard input from /dev/null, standard output and error onto the two
// descriptors given.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  int Prepare(int out_fd, int err_fd) {
    // Every bit, not sigfillset: glibc's sigfillset leaves out the two real-time signals it
    // uses itself, and posix_spawn then starts the child with both ignored.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    ::sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        rc != 0) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        rc != 0) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1); rc != 0) return rc;
    return ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
  }

  // The child gets `fd` as kHeldLockFd; a dup2 leaves the copy without close-on-exec.
  int HandOn(int fd) { return ::posix_spawn_file_actions_adddup2(&actions_, fd, kHeldLockFd); }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Where one output goes: the text kept up to a limit, the count of bytes beyond it, and the
// lines as they stream by for a caller that reads them.
class OutputSink {
 public:
  OutputSink(std::string* kept, size_t* dropped, size_t limit,
             const std::function<void(std::string_view)>* on_line)
      : kept_(kept), dropped_(dropped), limit_(limit), on_line_(on_line) {}

  void Feed(std::string_view piece) {
    const size_t keep = std::min(piece.size(), limit_ - std::min(limit_, kept_->size()));
    kept_->append(piece.substr(0, keep));
    *dropped_ += piece.size() - keep;
    if (on_line_ == nullptr || !*on_line_) return;
    while (!piece.empty()) {
      const size_t newline = piece.find('\n');
      const std::string_view part = piece.substr(0, newline);
      line_.append(part.substr(0, limit_ - std::min(limit_, line_.size())));
      if (newline == std::string_view::npos) return;
      (*on_line_)(line_);
      line_.clear();
      piece.remove_prefix(newline + 1);
    }
  }

  void Finish() {
    if (on_line_ != nullptr && *on_line_ && !line_.empty()) (*on_line_)(line_);
    line_.clear();
  }

 private:
  std::string* kept_;
  size_t* dropped_;
  size_t limit_;
  const std::function<void(std::string_view)>* on_line_;
  std::string line_;  // the line being read
};

using Clock = std::chrono::steady_clock;

// When a command's time runs out, if it has a limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds limit) : limit_(limit) {
    if (limit > std::chrono::nanoseconds::zero()) at_ = Clock::now() + limit;
  }
  // The timeout to give poll: -1 without a limit, 0 once it passed, else the milliseconds
  // left, rounded up so that a wake-up never comes before the limit.
  int PollTimeout() const {
    if (!at_) return -1;
    const auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
  }
  bool Passed() const { return at_ && Clock::now() >= *at_; }
  Error TimedOut() const {
    return Error(fmt::format("timed out after {}", text::FormatDuration(limit_)),
                 ErrorKind::kTimeout);
  }

 private:
  std::chrono::nanoseconds limit_;
  std::optional<Clock::time_point> at_;
};

// Reads both pipes until each reaches its end, whichever the child writes first. False when
// the deadline passed first.
bool DrainBoth(int out_fd, int err_fd, OutputSink* output, OutputSink* error_output,
               const Deadline& deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  OutputSink* sinks[2] = {output, error_output};
  char buffer[65536];
  int open = 2;
  bool ended = true;
  while (open > 0) {
    const int ready = ::poll(fds, 2, deadline.PollTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && deadline.Passed()) {
      ended = false;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      sinks[i]->Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  output->Finish();
  error_output->Finish();
  return ended;
}

std::optional<Error> WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Errorf("signal: {}", text);
  }
  return Errorf("unexpected wait status {}", status);
}

// The tasks of the commands the stop killed wait here for the process to end.
[[noreturn]] void AwaitProcessEnd() {
  for (;;) ::pause();
}

// The process groups of the commands running, for KillCommandsAtExit. A group is in the set
// only while its leader is not reaped: its id cannot have gone to another process yet.
class RunningCommands {
 public:
  // Adds the group led by `leader`. False when the process is ending and the group is not
  // one that outlives the worker: it is killed at once.
  bool Add(pid_t leader, bool outlives_worker) {
    std::lock_guard lock(mu_);
    if (ending_ && !outlives_worker) {
      ::kill(-leader, SIGKILL);
      return false;
    }
    groups_[leader] = outlives_worker;
    return true;
  }
  // Removes the group; true when the end of the process killed it.
  bool Remove(pid_t leader) {
    std::lock_guard lock(mu_);
    const auto found = groups_.find(leader);
    const bool killed = ending_ && found != groups_.end() && !found->second;
    if (found != groups_.end()) groups_.erase(found);
    return killed;
  }
  void KillAtExit() {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (const auto& [leader, outlives_worker] : groups_) {
      if (!outlives_worker) ::kill(-leader, SIGKILL);
    }
  }

 private:
  std::mutex mu_;
  std::map<pid_t, bool> groups_;  // leader → outlives the worker; guarded by mu_
  bool ending_ = false;           // guarded by mu_
};

RunningCommands& Running() {
  static auto* running = new RunningCommands;  // never destroyed: tasks may run commands at exit
  return *running;
}

// A spawned child that leads its own process group, from its spawn to its reaping.
class GroupLeader {
 public:
  // Spawns `argv` with `setup`: 0, or the error number of the failure (nothing runs then).
  int Spawn(const char* file, char* const argv[], const SpawnSetup& setup, bool outlives_worker) {
    // posix_spawnp: a program without a slash is looked up in PATH, as a shell would.
    if (int rc = ::posix_spawnp(&pid_, file, setup.actions(), setup.attr(), argv, environ);
        rc != 0) {
      return rc;
    }
    if (!Running().Add(pid_, outlives_worker)) AwaitProcessEnd();
    // Watches the child's end; without it (no pidfd) the wait for the end has no bound.
    // The system call itself: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    exit_fd_.emplace(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    return 0;
  }

  void KillGroup() { ::kill(-pid_, SIGKILL); }

  // Waits for the child's end, killing its group once `deadline` passed (also when it has
  // passed already: `timed_out`); reaps it and tells how it ended.
  std::optional<Error> Wait(const Deadline& deadline, bool timed_out) {
    if (!timed_out && exit_fd_ && exit_fd_->valid()) {
      pollfd exited = {exit_fd_->get(), POLLIN, 0};
      int ready;
      while ((ready = ::poll(&exited, 1, deadline.PollTimeout())) < 0 && errno == EINTR) {
      }
      timed_out = ready == 0 && deadline.Passed();
    }
    if (timed_out) KillGroup();
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, its id reserved, until it has left the running set.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    if (Running().Remove(pid_)) AwaitProcessEnd();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
    }
    if (timed_out) return deadline.TimedOut();
    return WaitStatusError(status);
  }

 private:
  pid_t pid_ = -1;
  std::optional<UniqueFd> exit_fd_;  // readable once the child ended
};

// $SHELL_CMD when it is set and not empty, else kDefaultShell; read once, at the first
// command, so that no later change of the environment races with the commands being run.
const std::string& ConfiguredShell() {
  static const std::string shell = [] {
    const char* configured = std::getenv("SHELL_CMD");
    return std::string(configured != nullptr && *configured != '\0' ? configured : kDefaultShell);
  }();
  return shell;
}

}  // namespace

CommandResult RunCommand(std::string_view command_line, const CommandOptions& options) {
  CommandResult result;
  const std::string& shell = ConfiguredShell();
  const auto start_failure = [&](int error_number) {
    result.error = Error(fmt::format("fork/exec {}: {}", shell, ErrnoText(error_number)),
                         ErrorKind::kErrno, error_number);
    return result;
  };

  // A NUL would silently cut the line short: a different command would run.
  if (command_line.find('\0') != std::string_view::npos) return start_failure(EINVAL);

  Pipe out;
  Pipe err;
  if (!out.Open() || !err.Open()) return start_failure(errno);
  SpawnSetup setup;
  if (int rc = setup.Prepare(out.write_end(), err.write_end()); rc != 0) {
    return start_failure(rc);
  }
  if (options.held_lock_fd >= 0) {
    if (int rc = setup.HandOn(options.held_lock_fd); rc != 0) return start_failure(rc);
  }

  std::string line(command_line);
  char dash_c[] = "-c";
  char* argv[] = {const_cast<char*>(shell.c_str()), dash_c, line.data(), nullptr};
  const Deadline deadline(options.time_limit);
  GroupLeader child;
  if (int rc = child.Spawn(shell.c_str(), argv, setup, options.outlives_worker); rc != 0) {
    return start_failure(rc);
  }
  // Only the child keeps the write ends, so each read end ends when the child closes it.
  out.CloseWrite();
  err.CloseWrite();
  OutputSink output(&result.output, &result.output_dropped, options.output_limit,
                    &options.on_output_line);
  OutputSink error_output(&result.error_output, &result.error_output_dropped, options.output_limit,
                          nullptr);
  const bool drained = DrainBoth(out.read_end(), err.read_end(), &output, &error_output, deadline);
  // Should the reading stop early, a child still writing meets a broken pipe, not a full one.
  out.CloseRead();
  err.CloseRead();

  result.error = child.Wait(deadline, !drained);
  return result;
}

Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::nanoseconds time_limit) {
  const auto start_failure = [&](int error_number) {
    return Failf("fork/exec {}: {}", program, ErrnoText(error_number));
  };
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    if (word.find('\0') != std::string::npos) return start_failure(EINVAL);
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.Prepare(STDOUT_FILENO, STDERR_FILENO); rc != 0) return start_failure(rc);
  GroupLeader child;
  if (int rc = child.Spawn(program.c_str(), argv.data(), setup, false); rc != 0) {
    return start_failure(rc);
  }
  if (auto ended = child.Wait(Deadline(time_limit), false)) return Fail(*ended);
  return {};
}

void KillCommandsAtExit() { Running().KillAtExit(); }

}  // namespace kestovan::cmd
