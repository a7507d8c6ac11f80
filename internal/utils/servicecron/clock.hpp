// internal/utils/servicecron/clock.hpp
//
// The time source of a scheduler: the current instant, and a wait on the scheduler's
// condition variable that ends at an instant of this clock or when the variable is notified.
// SystemClock is the wall clock; tests use the fake of tests/support/fake_clock.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestovan::servicecron {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // With `lock` held on the mutex guarding `cv`: waits until Now() reaches `deadline`
  // (nullopt: no deadline) or `cv` is notified. May return early; callers check again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

// The process's wall clock, shared by every scheduler that is given no other.
Clock& DefaultClock();

}  // namespace kestovan::servicecron
