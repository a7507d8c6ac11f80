#include "internal/utils/cmd/run_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/cmd/shell.hpp"
#include "tests/support/process/child_process.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::cmd {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Runs each test with SHELL_CMD as the test sets it and restores it afterwards.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = std::getenv("SHELL_CMD");
    saved_ = value ? std::optional<std::string>(value) : std::nullopt;
    unsetenv("SHELL_CMD");
  }
  void TearDown() override {
    if (saved_) {
      setenv("SHELL_CMD", saved_->c_str(), 1);
    } else {
      unsetenv("SHELL_CMD");
    }
  }

 private:
  std::optional<std::string> saved_;
};

std::string ErrorText(const CommandResult& r) { return r.error ? r.error->message() : "<none>"; }

TEST_F(RunCommandTest, CapturesBothStreamsAndTheExitStatus) {
  auto r = RunCommand("echo out; echo err >&2; printf 'no newline'; exit 3");
  EXPECT_EQ(ErrorText(r), "exit status 3");
  EXPECT_EQ(r.output, "out\nno newline");
  EXPECT_EQ(r.error_output, "err\n");

  auto ok = RunCommand("true");
  EXPECT_TRUE(ok.ok()) << ErrorText(ok);
  EXPECT_EQ(ok.output, "");
}

// The output of a command that succeeded, else its error text and errno code.
std::string Outcome(const CommandResult& r) {
  if (r.ok()) return r.output;
  const auto* errno_error = r.error->Find(ErrorKind::kErrno);
  return ErrorText(r) + " errno " + (errno_error ? std::to_string(errno_error->code()) : "none");
}

// The shell is read once, at the first command, so each case runs in a fresh copy of this
// binary ("threadsafe" death tests re-execute it): SHELL_CMD as the case sets it (unset when
// null), then `line` run twice with SHELL_CMD set to "/bin/sh" between the two runs; the
// child ends printing each run's output or error text on standard error.
void ExpectFreshProcessRuns(const char* shell_cmd, const char* line, const std::string& expected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (shell_cmd == nullptr) {
          unsetenv("SHELL_CMD");
        } else {
          setenv("SHELL_CMD", shell_cmd, 1);
        }
        auto first = RunCommand(line);
        setenv("SHELL_CMD", "/bin/sh", 1);
        auto second = RunCommand(line);
        std::fprintf(stderr, "[%s][%s]", Outcome(first).c_str(), Outcome(second).c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^" + expected + "$");
}

TEST_F(RunCommandTest, TheShellIsSHELLCMDReadOnceAtTheFirstCommandEmptyMeaningUnset) {
  // $0 of "sh -c" is the program the shell was started as.
  ExpectFreshProcessRuns(nullptr, "printf $0", "\\[/usr/bin/bash\\]\\[/usr/bin/bash\\]");
  ExpectFreshProcessRuns("", "printf $0", "\\[/usr/bin/bash\\]\\[/usr/bin/bash\\]");
  ExpectFreshProcessRuns("/usr/bin/dash", "printf $0", "\\[/usr/bin/dash\\]\\[/usr/bin/dash\\]");
}

// A large output is kept only up to the limit, while a caller reading results out of it still
// sees every line, the one after the cut included.
TEST_F(RunCommandTest, OutputIsCappedButEveryLineReachesTheLineReader) {
  std::vector<std::string> lines;
  CommandOptions options{.on_output_line = [&](std::string_view line) { lines.emplace_back(line); },
                         .output_limit = 1000};
  auto r = RunCommand(
      "for i in $(seq 1 200); do echo \"line $i padding padding\"; done; printf 'RESULT ok'; "
      "head -c 5000 /dev/zero | tr '\\0' e >&2",
      options);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.output.starts_with("line 1 padding padding\n"));
  EXPECT_GT(r.output_dropped, 3000u);
  EXPECT_EQ(r.output.size() + r.output_dropped, 4901u);  // 200 lines of 22 bytes and their
                                                         // 492 digits, then "RESULT ok"
  EXPECT_EQ(r.error_output, std::string(1000, 'e'));
  EXPECT_EQ(r.error_output_dropped, 4000u);
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[199], "line 200 padding padding");
  EXPECT_EQ(lines[200], "RESULT ok");
  EXPECT_EQ(RunCommand("true").output_dropped, 0u);
  EXPECT_EQ(CommandOptions{}.output_limit, 1u << 20);
}

TEST_F(RunCommandTest, AShellThatCannotStartIsAnError) {
  ExpectFreshProcessRuns(
      "/nonexistent/shell", "true",
      "\\[fork/exec /nonexistent/shell: no such file or directory errno " + std::to_string(ENOENT) +
          "\\]\\[fork/exec /nonexistent/shell: no such file or directory errno " +
          std::to_string(ENOENT) + "\\]");
}

TEST_F(RunCommandTest, ALineWithANulIsRefusedRatherThanCutShort) {
  auto r = RunCommand(std::string("echo safe\0; echo cut", 20));
  EXPECT_EQ(ErrorText(r), "fork/exec /usr/bin/bash: invalid argument");
  EXPECT_EQ(r.output, "");
}

TEST_F(RunCommandTest, AKilledShellReportsTheSignal) {
  EXPECT_EQ(ErrorText(RunCommand("echo before; kill -KILL $$")), "signal: killed");
  EXPECT_EQ(ErrorText(RunCommand("kill -TERM $$")), "signal: terminated");
}

TEST_F(RunCommandTest, LargeOutputsOnBothStreamsDoNotStall) {
  // Far more than a pipe holds, on standard error first: reading one stream to its end before
  // the other would leave the child blocked forever.
  auto r = RunCommand(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "head -c 1000000 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  // Every byte was read; what the limit leaves out is counted.
  EXPECT_EQ(r.output, std::string(kDefaultOutputLimit, 'o'));
  EXPECT_EQ(r.output.size() + r.output_dropped, 2000000u);
  EXPECT_EQ(r.error_output.size() + r.error_output_dropped, 4000000u);
}

TEST_F(RunCommandTest, TheChildGetsAnEmptyStandardInputAndTheWorkersEnvironmentAndDirectory) {
  setenv("KESTOVAN_RUN_COMMAND_TEST", "value with spaces", 1);
  auto r = RunCommand("cat; echo \"$KESTOVAN_RUN_COMMAND_TEST\"; pwd");
  unsetenv("KESTOVAN_RUN_COMMAND_TEST");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  EXPECT_EQ(r.output, "value with spaces\n" + std::filesystem::current_path().string() + "\n");
}

TEST_F(RunCommandTest, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The worker ignores SIGPIPE and a library thread may block signals; none of it may leak
  // into host commands (a pipeline whose reader ends early must end its writers).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_int {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto r = RunCommand(
      "grep -E '^Sig(Blk|Ign)' /proc/self/status; yes | head -c 3 >/dev/null; "
      "echo \"pipeline ${PIPESTATUS[0]}\"");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(r.ok()) << ErrorText(r) << r.error_output;
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\npipeline 141\n");
}

TEST_F(RunCommandTest, ConcurrentCommandsKeepTheirOwnOutputs) {
  constexpr int kTasks = 8;
  std::vector<CommandResult> results(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&results, i] {
      results[i] = RunCommand("for n in 1 2 3; do echo " + std::to_string(i) + "; done; sleep 0.1");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(results[i].output, n + "\n" + n + "\n" + n + "\n");
    EXPECT_TRUE(results[i].ok()) << ErrorText(results[i]);
  }
}

// The pid a command printed on its first line.
pid_t PrintedPid(const std::string& output) { return static_cast<pid_t>(std::stol(output)); }

// Past its limit the command's whole process group is killed, whatever holds the run: the
// shell itself, or a program it started that keeps the outputs open after the shell ended.
TEST_F(RunCommandTest, ATimeLimitKillsTheWholeProcessGroup) {
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"the shell waits for its child", "sleep 300 & echo $!; wait"},
      {"a grandchild holds the pipe after the shell ended", "sleep 300 & echo $!"},
      {"outputs closed, still running", "echo $$; exec >/dev/null 2>&1; sleep 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunCommand(c.line, {.time_limit = 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorText(r), "timed out after 300ms");
    EXPECT_TRUE(r.error->Is(ErrorKind::kTimeout));
    const pid_t sleeper = PrintedPid(r.output);
    EXPECT_TRUE(WaitUntil([&] { return startup::ProcessEnded(sleeper); })) << sleeper;
  }
  auto quick = RunCommand("echo fast", {.time_limit = 60s});
  EXPECT_TRUE(quick.ok()) << ErrorText(quick);
  EXPECT_EQ(quick.output, "fast\n");
}

TEST(RunProgramTest, ATimeLimitKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProgram("sh", {"-c", "sleep 300"}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out after 200ms");
}

// At the end of the process the commands still running are killed with their groups, and
// their callers never see the kill (they would report it); backup and restore programs are
// left running. Irreversible for the process, so it runs in a copy of this binary.
TEST_F(RunCommandTest, AtExitCommandsAreKilledExceptThoseThatOutliveTheWorker) {
  test_support::TempDir dir("kestovan-run-command-exit");
  const std::string plain = (dir / "plain").string();
  const std::string backup = (dir / "backup").string();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> returned = false;
        std::thread([&] {
          RunCommand("sleep 300 & echo $! > " + ShellQuote(plain) + "; wait");
          returned = true;
        }).detach();
        std::thread([&] {
          RunCommand("sleep 300 & echo $! > " + ShellQuote(backup) + "; wait",
                     {.outlives_worker = true});
        }).detach();
        auto pid_in = [](const std::string& path) {
          std::ifstream in(path);
          pid_t pid = 0;
          in >> pid;
          return pid;
        };
        if (!WaitUntil([&] { return pid_in(plain) > 0 && pid_in(backup) > 0; })) std::exit(2);
        KillCommandsAtExit();
        const bool plain_ended = WaitUntil([&] { return startup::ProcessEnded(pid_in(plain)); });
        // Started once the process is ending: killed at once, never returning either.
        std::thread([&] {
          RunCommand("true");
          returned = true;
        }).detach();
        const bool backup_runs = !startup::ProcessEnded(pid_in(backup));
        ::kill(pid_in(backup), SIGKILL);
        std::fprintf(stderr, "[%d][%d][%d]", plain_ended, backup_runs, returned.load());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[1\\]\\[1\\]\\[0\\]$");
}

TEST(RunProgramTest, ArgumentsArriveAsGivenWithoutAShellAndFailuresAreErrors) {
  test_support::TempDir dir("kestovan-run-program");
  const std::string out = (dir / "out").string();
  // A value a shell would expand or split reaches the program as one argument.
  ASSERT_TRUE(RunProgram("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "$HOME; x", out}));
  std::ifstream in(out);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "$HOME; x");

  auto failed = RunProgram("sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  auto missing = RunProgram("kestovan-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "fork/exec kestovan-no-such-program: no such file or directory");
}

}  // namespace
}  // namespace kestovan::cmd
