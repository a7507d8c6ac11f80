/*
 * Checks with real processes who holds a resource lock and for how long. Each test points the data
 * directory into its own temporary directory, so lock files never meet those of a real worker.
 * Busy probes a name by trying to lock it, which works even within one process because flock
 * belongs to the open file and each TryLock opens the file anew.
 */
#include "internal/metadata/resource_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/metadata/settings.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "tests/support/held_lock/script_holding_lock.hpp"
#include "tests/support/scoped_env/scoped_env.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::metadata {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ResourceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
  void TearDown() override {
    // The variable has to be back to its earlier value before Init() reads the environment again,
    // or the global settings would keep pointing into the temporary directory.
    dataDir_.reset();
    Init();
  }

  void Touch(const std::string& name) const { std::ofstream(dir_.path() / name) << ""; }
  bool Exists(const std::string& name) const { return fs::exists(dir_.path() / name); }
  bool Busy(std::string_view name) const {
    auto lock = ResourceLock::TryLock(name);
    EXPECT_TRUE(lock) << lock.error().message();
    // True only when another descriptor holds the lock. When the probe gets the lock itself, the
    // local holder lets go of it on return, so probing leaves nothing locked.
    return lock && !lock->has_value();
  }

  // Declared before dataDir_, whose initialiser uses its path.
  test_support::TempDir dir_;
  std::optional<test_support::ScopedEnv> dataDir_{std::in_place, "KESTOVAN_DATA_DIR",
                                                  (dir_.path() / "data").c_str()};
};

TEST_F(ResourceLockTest, AScriptHandedTheLockKeepsItAfterItsWorkerWasKilledUntilItEnds) {
  // The worker: takes the lock, hands it to a script that outlives it, and is killed.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    auto lock = ResourceLock::TryLock("microvm-run-svc-1");
    // The child leaves through _exit so that it runs neither the fixture's cleanup nor the rest of
    // the test program.
    if (!lock || !lock->has_value()) ::_exit(2);
    (void)cmd::RunCommand(test_support::WaitingScriptLine(dir_.path()),
                          {.outlives_worker = true, .held_lock_fd = (*lock)->fd()});
    ::_exit(0);
  }
  // Killing the worker earlier could hit it before the script has the descriptor, and then nothing
  // would hold the lock.
  ASSERT_TRUE(test_support::WaitUntil([&] { return Exists("started"); }));
  ::kill(worker, SIGKILL);
  int status = 0;
  // Once the worker is reaped its own descriptors are closed, so a lock still busy below is held
  // by the script alone.
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended before it was killed: " << status;

  EXPECT_TRUE(Busy("microvm-run-svc-1")) << "the script still runs";
  EXPECT_FALSE(Busy("microvm-run-svc-2")) << "a lock per resource";
  Touch("release");
  // Polls, because the script needs some time to notice the file and end.
  EXPECT_TRUE(test_support::WaitUntil([&] { return !Busy("microvm-run-svc-1"); }));
}

TEST_F(ResourceLockTest, OnlyTheCommandHandedTheLockInheritsIt) {
  auto lock = ResourceLock::TryLock("monitoring-victorialogs");
  ASSERT_TRUE(lock && lock->has_value());
  EXPECT_TRUE(Busy("monitoring-victorialogs")) << "also for a second run of this process";
  const std::string lockFile = (dir_.path() / "data" / "locks" / "monitoring-victorialogs.lock");
  struct Case {
    const char* what;
    int heldLockFd;
    bool holds;
  };
  for (const Case& c :
       {Case{"handed the lock", (*lock)->fd(), true}, Case{"another command", -1, false}}) {
    // The shell expands $$ to its own process id, so the listing shows the descriptors that the
    // command itself inherited.
    const auto listed = cmd::RunCommand("ls -l /proc/$$/fd",
                                        {.outlives_worker = c.holds, .held_lock_fd = c.heldLockFd});
    ASSERT_TRUE(listed.ok()) << listed.error->message();
    if (c.holds) {
      // The lock must arrive under the fixed number kHeldLockFd, whatever number it has in this
      // process.
      EXPECT_THAT(listed.output, HasSubstr(std::to_string(cmd::kHeldLockFd) + " -> " + lockFile))
          << c.what;
    } else {
      EXPECT_THAT(listed.output, Not(HasSubstr(lockFile))) << c.what;
    }
  }
  // Empties the optional, which closes this process's descriptor; a copy kept by either command
  // would still show as busy.
  lock->reset();
  EXPECT_FALSE(Busy("monitoring-victorialogs")) << "no command that ended kept it";
}

TEST_F(ResourceLockTest, ANameThatIsNotOnePathComponentIsRefused) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../etc", "a/b", ".hidden",
                                                          std::string("a\0b", 3)}) {
    auto lock = ResourceLock::TryLock(name);
    ASSERT_FALSE(lock) << name;
    EXPECT_THAT(lock.error().message(), HasSubstr("invalid resource name ")) << name;
  }
  // The name check runs ahead of MakeDirectories, so a refused name does not even create the lock
  // directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "locks")) << "refused before anything is made";
  EXPECT_FALSE(fs::exists(dir_.path() / "etc.lock"));
}

}  // namespace
}  // namespace kestovan::metadata
