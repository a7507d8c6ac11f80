#include "internal/base/task.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"

namespace kestovan {
namespace {

using namespace std::chrono_literals;

struct Task {
  std::string name;
  std::function<void()> fn;
};

// Threads whose task has ended wait a while for the next task instead of ending. A services
// message starts a task for each replica, and on a virtual machine making a thread and ending it
// (its stacks, the page-table work and the other processors' TLBs) costs more than such a run.
// A task handed over never waits for a thread: one is handed only to an idle thread waiting
// for it. Each idle thread waits on a slot of its own, so handing a task over wakes just that
// thread, and it takes its task without the cache's lock.
class ThreadCache {
 public:
  static ThreadCache& Get() {
    static auto* const cache = new ThreadCache;  // never destroyed: tasks outlive main
    return *cache;
  }

  // Hands `task` (moved from only on success) to an idle thread; false when there is none.
  bool Hand(Task& task) {
    Slot* slot = nullptr;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return false;
      slot = idle_.back();  // the thread that waited least: its stack is still warm
      idle_.pop_back();
    }
    // The slot's thread no longer counts as idle, so it waits for this task, whatever its
    // time-out says, and its slot lives until it has the task.
    std::lock_guard lock(slot->mu);
    slot->task = std::move(task);
    slot->handed.notify_one();
    return true;
  }

  // Called by a thread whose task has ended: the next task handed over within kLinger, or
  // nothing, and the thread ends.
  std::optional<Task> Next() {
    Slot self;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() >= kMaxIdle) return std::nullopt;
      idle_.push_back(&self);
    }
    std::unique_lock mine(self.mu);
    if (!self.handed.wait_for(mine, kLinger, [&] { return self.task.has_value(); })) {
      mine.unlock();
      {
        std::lock_guard lock(mu_);
        if (auto it = std::find(idle_.begin(), idle_.end(), &self); it != idle_.end()) {
          idle_.erase(it);
          return std::nullopt;
        }
      }
      // A task was handed over as the wait ended: it is on its way.
      mine.lock();
      self.handed.wait(mine, [&] { return self.task.has_value(); });
    }
    return std::move(self.task);
  }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // A services message of a hundred replicas runs two tasks for each (the replica's run and the
  // handler of the event it publishes), nearly all at once: fewer idle threads than that would
  // end the surplus and make it again on every message.
  static constexpr size_t kMaxIdle = 256;
  static constexpr auto kLinger = 10s;

  // Where one idle thread waits for its next task.
  struct Slot {
    std::mutex mu;
    std::condition_variable handed;
    std::optional<Task> task;  // guarded by mu
  };

  std::mutex mu_;
  std::vector<Slot*> idle_;  // the waiting threads' slots, the latest last; guarded by mu_
};

// Runs `task`, catching what escapes it, and lets go of it (and of what it holds) before the
// thread waits for the next one.
void RunOne(Task task) {
  try {
    task.fn();
  } catch (const std::exception& e) {
    log::Printf("Task {} failed: {}", task.name, e.what());
  } catch (...) {
    log::Printf("Task {} failed with an unknown exception", task.name);
  }
}

void RunTasks(Task first) {
  RunOne(std::move(first));
  while (auto next = ThreadCache::Get().Next()) RunOne(std::move(*next));
}

}  // namespace

bool Spawn(std::string name, std::function<void()> fn) {
  Task task{std::move(name), std::move(fn)};
  if (ThreadCache::Get().Hand(task)) return true;
  const std::string shownName = task.name;  // the task is gone when its thread cannot start
  try {
    std::thread([task = std::move(task)]() mutable { RunTasks(std::move(task)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::Printf("Cannot start task {}: {}", shownName, e.what());
    return false;
  }
}

size_t IdleTaskThreads() { return ThreadCache::Get().Idle(); }

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace kestovan
