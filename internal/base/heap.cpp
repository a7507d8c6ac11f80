/*
 * Caps glibc's arenas and gives free heap back after a quiet period. Bursts only set or clear due_
 * under mu_; the trimmer's own thread, in Run, waits until due_ plus quiet_ has passed and then
 * trims.
 */
#include "internal/base/heap.hpp"

#include <malloc.h>

#include <system_error>

#include "internal/base/log.hpp"

namespace kestovan::heap {

using namespace std::chrono_literals;

void LimitArenas() { ::mallopt(M_ARENA_MAX, kMaxArenas); }

void ReleaseFreeHeap() { ::malloc_trim(0); }

QuietTrimmer::QuietTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(std::move(trim)) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // The heap then keeps what the bursts freed, which costs memory, not correctness.
    log::Printf("Cannot start the heap trimmer: {}", e.what());
  }
}

QuietTrimmer::~QuietTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QuietTrimmer::BurstBegan() {
  std::lock_guard lock(mu_);
  // Needs no wake-up: a thread in wait_until rechecks due_ at its old deadline, finds it empty and
  // waits on.
  due_.reset();
}

void QuietTrimmer::BurstEnded() {
  {
    std::lock_guard lock(mu_);
    due_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void QuietTrimmer::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!due_) {
      changed_.wait(lock);
      continue;
    }
    const auto at = *due_ + quiet_;
    if (std::chrono::steady_clock::now() < at) {
      changed_.wait_until(lock, at);
      continue;
    }
    // Cleared before unlocking, so a burst that ends during the trim sets a new due time and gets
    // its own trim.
    due_.reset();
    lock.unlock();
    trim_();
    lock.lock();
  }
}

QuietTrimmer& ProcessTrimmer() {
  static auto* const trimmer = new QuietTrimmer(5s, ReleaseFreeHeap);
  return *trimmer;
}

}  // namespace kestovan::heap
