// internal/base/heap.hpp
//
// Keeps the process's heap small. The role workers run a task (a thread) per unit of work, a
// hundred at once for a hundred replicas; glibc's allocator would give each of those threads
// an arena of its own (up to eight per core), and what the tasks freed would stay in their
// arenas long after they ended. LimitArenas caps the arenas at start; ReleaseFreeHeap gives
// the heap's free pages back to the system once a burst of work has ended.
#pragma once

namespace kestovan::heap {

// The most arenas the allocator makes. Fewer keep less freed memory between bursts, but a
// hundred tasks allocating at once then wait on each other's arena locks: with two, a
// hundred-replica redelivery cost the worker a fifth more CPU than with eight, which keep
// nearly as little.
inline constexpr int kMaxArenas = 8;

// Caps the allocator's arenas at kMaxArenas. Called once, before any thread starts.
void LimitArenas();

// Returns the free pages of every arena to the system. It walks the free lists under the
// arenas' locks: call it when a burst of work ends, not per task.
void ReleaseFreeHeap();

}  // namespace kestovan::heap
