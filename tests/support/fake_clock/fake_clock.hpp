// tests/support/fake_clock/fake_clock.hpp
//
// Tests only: a scheduler clock whose time moves only when the test sets it. Each move wakes
// the schedulers waiting on it, and a test can wait until a scheduler has gone back to sleep
// (and see until when) before it moves the time on, so no test waits for a schedule in real
// time and none races the scheduler's loop.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/utils/servicecron/clock.hpp"

namespace kestovan::test_support {

class FakeClock final : public servicecron::Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override;

  // Moves the time to `t` and wakes every waiter. Must not run while a scheduler waiting on
  // this clock is being destroyed.
  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d) { Set(Now() + d); }

  // Number of waits begun so far.
  size_t WaitCount() const;
  // Blocks (up to `timeout` of real time) until more than `after` waits have begun and a waiter
  // is blocked until exactly `deadline` (nullopt: without deadline). True when that happened.
  bool WaitForWaiter(size_t after, std::optional<TimePoint> deadline,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    std::optional<TimePoint> deadline;
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;                // guarded by mu_
  std::vector<Waiter> waiters_;  // guarded by mu_
  size_t wait_count_ = 0;        // guarded by mu_
};

}  // namespace kestovan::test_support
