#include "internal/base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan {
namespace {

using test_support::WaitUntil;

// What a task leaves behind when it has run: its thread, and the end of what it held.
struct Ran {
  std::mutex mu;
  std::condition_variable changed;
  std::thread::id thread;
  int count = 0;

  void Record() {
    std::lock_guard lock(mu);
    thread = std::this_thread::get_id();
    ++count;
    changed.notify_all();
  }
  bool WaitFor(int wanted) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= wanted; });
  }
};

// A thread whose task has ended (even by an exception, which is logged) runs the next task,
// and a task's captures are let go as soon as it returns, not when its thread ends.
TEST(Spawn, AnIdleThreadRunsTheNextTaskAndTheTaskIsLetGoWhenItReturns) {
  test_support::LogCapture log;
  Ran ran;
  ASSERT_TRUE(Spawn("first", [&ran] {
    ran.Record();
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(ran.WaitFor(1));
  ASSERT_TRUE(WaitUntil([] { return IdleTaskThreads() >= 1; }));
  const std::thread::id first = ran.thread;

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // When the program's other tests ran first, one of their threads may take the task instead.
  const bool onlyOne = IdleTaskThreads() == 1;
  ASSERT_TRUE(Spawn("second", [&ran, held = std::move(held)] { ran.Record(); }));
  ASSERT_TRUE(ran.WaitFor(2));
  if (onlyOne) {
    EXPECT_EQ(ran.thread, first);
  }
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("Task first failed: boom"); }));
}

// Tasks started while a few threads wait idle all run at once: none waits behind another for a
// thread (each of these only ends once all of them have started).
TEST(Spawn, TasksNeverWaitForAThread) {
  // Three threads at once, none ending before all have started, so that three then wait idle.
  std::latch warm(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Spawn("warm-up", [&warm] { warm.arrive_and_wait(); }));
  ASSERT_TRUE(WaitUntil([] { return IdleTaskThreads() >= 3; }));

  constexpr int kTasks = 20;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(Spawn("together", [&] {
      started++;
      WaitUntil([&] { return started.load() == kTasks; });
      ended++;
    }));
  }
  EXPECT_TRUE(WaitUntil([&] { return ended.load() == kTasks; }));
  EXPECT_EQ(started.load(), kTasks);
}

}  // namespace
}  // namespace kestovan
