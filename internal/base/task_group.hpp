// internal/base/task_group.hpp
//
// The tasks one object starts and owns. Each task runs on a detached thread (through Spawn)
// and observes the group's context, which End() cancels; End() then waits until every task of
// the group has returned, so no task outlives the object that holds the group. Tasks are
// counted before they start, so Wait() never sees an empty group while one is about to run.
// The destructor calls End(). Thread-safe; a task must not call End() or Wait() of its own
// group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.hpp"

namespace kestovan {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Ends with End(); the parent of every context the group's tasks wait on.
  const Context& context() const { return ctx_; }

  // Starts `fn` as a task of the group. False when it could not start (Spawn logged why) or
  // the group has ended; `fn` then never runs.
  bool Spawn(std::string name, std::function<void()> fn);

  // Returns once no task of the group runs.
  void Wait();
  // Cancels the group's context, refuses new tasks and waits for the running ones.
  void End();

 private:
  explicit TaskGroup(std::pair<Context, Context::CancelFunc> root);
  void TaskDone();

  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

}  // namespace kestovan
