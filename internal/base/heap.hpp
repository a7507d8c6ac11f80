// internal/base/heap.hpp
//
// Keeps the process's heap small. The role workers run a task (a thread) per unit of work, a
// hundred at once for a hundred replicas; glibc's allocator would give each of those threads
// an arena of its own (up to eight per core), and what the tasks freed would stay in their
// arenas long after they ended. LimitArenas caps the arenas at start; the free heap is given
// back once the process has been quiet for a while after a burst of work (QuietTrimmer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kestovan::heap {

// The most arenas the allocator makes. Fewer keep less freed memory between bursts, but a
// hundred tasks allocating at once then wait on each other's arena locks: with two, a
// hundred-replica redelivery cost the worker a fifth more CPU than with eight, which keep
// nearly as little.
inline constexpr int kMaxArenas = 8;

// Caps the allocator's arenas at kMaxArenas. Called once, before any thread starts.
void LimitArenas();

// Returns the free pages of every arena to the system. It walks the free lists under the
// arenas' locks, and each range it returns costs the other processors a TLB flush: call it
// when the process is quiet, not per task or per burst.
void ReleaseFreeHeap();

// Runs `trim` once no burst of work has run for `quiet` after the last one ended, so bursts
// that come back to back (a services message redelivered every few seconds) pay for one trim,
// not one each. Thread-safe; its thread sleeps until a burst ends. A trimmer whose thread could
// not start logs it and never trims.
class QuietTrimmer {
 public:
  QuietTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim);
  ~QuietTrimmer();
  QuietTrimmer(const QuietTrimmer&) = delete;
  QuietTrimmer& operator=(const QuietTrimmer&) = delete;

  void BurstBegan();
  void BurstEnded();

 private:
  void Run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> trim_;
  std::mutex mu_;
  std::condition_variable changed_;
  // When the last burst ended, while a trim is due and no burst runs; guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The process's trimmer: ReleaseFreeHeap 5 s after the last burst. Made at its first use (main
// makes it at start, while a thread can surely start); never destroyed.
QuietTrimmer& ProcessTrimmer();

}  // namespace kestovan::heap
