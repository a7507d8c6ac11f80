#include "tests/support/fake_clock/fake_clock.hpp"

#include <algorithm>

namespace kestovan::test_support {

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::optional<TimePoint> deadline) {
  {
    std::lock_guard own(mu_);
    if (deadline && now_ >= *deadline) return;
    waiters_.push_back({&cv, lock.mutex(), deadline});
    ++wait_count_;
    changed_.notify_all();
  }
  // The caller's mutex stays held from the check above until wait() releases it, and Set()
  // takes that mutex before it notifies, so no move of the time is missed.
  cv.wait(lock);
  std::lock_guard own(mu_);
  auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void FakeClock::Set(TimePoint t) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard own(mu_);
    now_ = t;
    waiters = waiters_;
  }
  for (const Waiter& waiter : waiters) {
    std::lock_guard theirs(*waiter.mu);
    waiter.cv->notify_all();
  }
}

size_t FakeClock::WaitCount() const {
  std::lock_guard lock(mu_);
  return wait_count_;
}

bool FakeClock::WaitForWaiter(size_t after, std::optional<TimePoint> deadline,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return wait_count_ > after &&
           std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter& w) { return w.deadline == deadline; });
  });
}

}  // namespace kestovan::test_support
