#include "internal/base/task.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
// A task handed over never waits for a thread: one is handed only while an idle thread is
// waiting for it.
class ThreadCache {
 public:
  static ThreadCache& Get() {
    static auto* const cache = new ThreadCache;  // never destroyed: tasks outlive main
    return *cache;
  }

  // Hands `task` (moved from only on success) to an idle thread; false when there is none.
  bool Hand(Task& task) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= idle_) return false;
    pending_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

  // Called by a thread whose task has ended: the next task handed over within kLinger, or
  // nothing, and the thread ends.
  std::optional<Task> Next() {
    std::unique_lock lock(mu_);
    if (idle_ >= kMaxIdle) return std::nullopt;
    ++idle_;
    const bool handed = ready_.wait_for(lock, kLinger, [&] { return !pending_.empty(); });
    --idle_;
    if (!handed) return std::nullopt;
    Task task = std::move(pending_.front());
    pending_.pop_front();
    return task;
  }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_ - pending_.size();
  }

 private:
  // A services message of a hundred replicas runs two tasks for each (the replica's run and the
  // handler of the event it publishes), nearly all at once: fewer idle threads than that would
  // end the surplus and make it again on every message.
  static constexpr size_t kMaxIdle = 256;
  static constexpr auto kLinger = 10s;

  std::mutex mu_;
  std::condition_variable ready_;
  size_t idle_ = 0;           // threads waiting in Next; guarded by mu_
  std::deque<Task> pending_;  // handed over, not yet taken (never more than idle_); guarded by mu_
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
