/*
 * Runs tasks on detached threads and counts them under mu_, so that Wait and End can block until
 * the count is back at zero.
 */
#include "internal/base/task_group.hpp"

#include <utility>

#include "internal/base/on_exit.hpp"
#include "internal/base/task.hpp"

namespace kestovan {

TaskGroup::TaskGroup() : TaskGroup(Context::WithCancel(Context::Background())) {}

TaskGroup::TaskGroup(std::pair<Context, Context::CancelFunc> root)
    : ctx_(std::move(root.first)), cancel_(std::move(root.second)) {}

TaskGroup::~TaskGroup() { End(); }

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    ++running_;
  }
  const bool started = kestovan::Spawn(std::move(name), [this, fn = std::move(fn)]() mutable {
    OnExit done([this] { TaskDone(); });
    // Whatever the task holds is gone before the group hears that it ended.
    auto run = std::move(fn);
    run();
  });
  // No thread took the task, so its guard never runs and the count is given back here.
  if (!started) TaskDone();
  return started;
}

void TaskGroup::TaskDone() {
  std::lock_guard lock(mu_);
  // Notified with mu_ held, so End cannot return and let the group die before idle_ has been used.
  if (--running_ == 0) idle_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void TaskGroup::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cancel_();
  Wait();
}

}  // namespace kestovan
