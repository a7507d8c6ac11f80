#include "internal/utils/cmd/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/sys_text.hpp"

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

// Spawn settings: every signal back to its default disposition, nothing blocked, standard
// input from /dev/null, standard output and error onto the two descriptors given.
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
    if (int rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

// Reads both pipes until each reaches its end, whichever the child writes first.
void DrainBoth(int out_fd, int err_fd, OutputSink* output, OutputSink* error_output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  OutputSink* sinks[2] = {output, error_output};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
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

// Waits for the child and tells how it ended.
std::optional<Error> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
  }
  return WaitStatusError(status);
}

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

  std::string line(command_line);
  char dash_c[] = "-c";
  char* argv[] = {const_cast<char*>(shell.c_str()), dash_c, line.data(), nullptr};
  pid_t pid;
  // posix_spawnp: a SHELL_CMD without a slash is looked up in PATH, as a shell would.
  if (int rc = ::posix_spawnp(&pid, shell.c_str(), setup.actions(), setup.attr(), argv, environ);
      rc != 0) {
    return start_failure(rc);
  }
  // Only the child keeps the write ends, so each read end ends when the child closes it.
  out.CloseWrite();
  err.CloseWrite();
  OutputSink output(&result.output, &result.output_dropped, options.output_limit,
                    &options.on_output_line);
  OutputSink error_output(&result.error_output, &result.error_output_dropped, options.output_limit,
                          nullptr);
  DrainBoth(out.read_end(), err.read_end(), &output, &error_output);
  // Should the reading stop early, a child still writing meets a broken pipe, not a full one.
  out.CloseRead();
  err.CloseRead();

  result.error = Reap(pid);
  return result;
}

Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args) {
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
  pid_t pid;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                              environ);
      rc != 0) {
    return start_failure(rc);
  }
  if (auto ended = Reap(pid)) return Fail(*ended);
  return {};
}

}  // namespace kestovan::cmd
