#include "internal/workers/roleworker/role_worker.hpp"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "internal/base/heap.hpp"
#include "internal/base/log.hpp"
#include "internal/base/on_exit.hpp"
#include "internal/base/task.hpp"
#include "internal/metadata/time_limits.hpp"

namespace kestovan::roleworker {

void StopLatch::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closed_cv_.notify_all();
}

bool StopLatch::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopLatch::Wait() const {
  std::unique_lock lock(mu_);
  closed_cv_.wait(lock, [this] { return closed_; });
}

// State that the detached tasks share with the worker, so that a task finishing late never
// touches a destroyed worker.
struct RoleWorker::Shared {
  std::mutex mu;
  std::condition_variable changed;  // notified whenever a count below drops
  std::map<std::string, Context::CancelFunc> subscriptions;  // guarded by mu
  bool stopping = false;                                     // guarded by mu
  size_t handlers_running = 0;                               // guarded by mu
  size_t subscription_tasks = 0;                             // guarded by mu
  size_t work = 0;         // unkeyed work in progress; guarded by mu
  size_t keyed_tasks = 0;  // tasks holding a job key (counted by the job set); guarded by mu

  // The count left.
  size_t Decrement(size_t Shared::*count) {
    std::lock_guard lock(mu);
    --(this->*count);
    changed.notify_all();
    return this->*count;
  }

  // Keyed tasks come in bursts (a delivery's replicas): the heap is trimmed once the process
  // has been quiet for a while after the last one, as seen under `mu`.
  void BeginKeyedTask() {
    std::lock_guard lock(mu);
    if (++keyed_tasks == 1) heap::ProcessTrimmer().BurstBegan();
  }
  void EndKeyedTask() {
    std::lock_guard lock(mu);
    if (--keyed_tasks == 0) heap::ProcessTrimmer().BurstEnded();
    changed.notify_all();
  }

  std::vector<Context::CancelFunc> CancelFuncs() {
    std::lock_guard lock(mu);
    std::vector<Context::CancelFunc> cancels;
    for (const auto& [name, cancel] : subscriptions) cancels.push_back(cancel);
    return cancels;
  }
};

Listen ListenTo(orchestrator::SSEClient client, std::string path) {
  return [client, path = std::move(path)](const Context& ctx, const Handler& handler) {
    client.ListenWithContext(ctx, path, handler);
  };
}

RoleWorker::WorkToken::WorkToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

RoleWorker::WorkToken::WorkToken(WorkToken&& other) noexcept : shared_(std::move(other.shared_)) {}

RoleWorker::WorkToken& RoleWorker::WorkToken::operator=(WorkToken&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->Decrement(&Shared::work);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

RoleWorker::WorkToken::~WorkToken() {
  if (shared_) shared_->Decrement(&Shared::work);
}

RoleWorker::RoleWorker(std::string stop_line, jobmanager::Manager& jobs)
    : stop_line_(std::move(stop_line)), jobs_(jobs), shared_(std::make_shared<Shared>()) {}

RoleWorker::~RoleWorker() { EndTasks(); }

void RoleWorker::MarkStopping() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
}

void RoleWorker::BeginStopping() {
  MarkStopping();
  CancelSubscriptions();
}

bool RoleWorker::Stopping() const {
  std::lock_guard lock(shared_->mu);
  return shared_->stopping;
}

void RoleWorker::EndTasks() {
  BeginStopping();
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait(lock, [this] {
    return shared_->subscription_tasks == 0 && shared_->handlers_running == 0 &&
           shared_->work == 0 && shared_->keyed_tasks == 0;
  });
}

void RoleWorker::Run() {
  Start();
  stopped_.Wait();
  CancelSubscriptions();
}

void RoleWorker::Stop() {
  // Marked before the line is logged: whoever reads the line finds the stop begun.
  MarkStopping();
  log::Print(stop_line_);
  CancelSubscriptions();
  const std::chrono::seconds limit = metadata::StopTimeLimit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(shared_->mu);
  // A handler that is delivering may still start work; once it has left, everything it
  // started is counted.
  bool ended = shared_->changed.wait_until(lock, deadline,
                                           [this] { return shared_->handlers_running == 0; });
  if (ended) {
    if (const size_t keys = jobs_.Count(); keys > 0) {
      log::Printf("Waiting for {} in-progress job(s) to finish", keys);
    }
    ended = shared_->changed.wait_until(lock, deadline, [this] { return shared_->work == 0; });
  }
  lock.unlock();
  ended = ended && jobs_.WaitUntilEmptyUntil(deadline);
  if (!ended) {
    lock.lock();
    const size_t running = jobs_.Count() + shared_->work + shared_->handlers_running;
    lock.unlock();
    log::Printf("Stop: {} job(s) still running after {}s, exiting", running, limit.count());
  }
  stopped_.Close();
}

void RoleWorker::Subscribe(const std::string& name, Listen listen, Handler handler) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    if (auto old = shared_->subscriptions.find(name); old != shared_->subscriptions.end()) {
      old->second();
    }
    shared_->subscriptions[name] = cancel;
    ++shared_->subscription_tasks;
  }
  Handler counted = [shared = shared_, ctx, handler = std::move(handler)](
                        const std::string& payload, bool first_event) {
    {
      // Checked under the lock Stop takes, so no delivery slips in after Stop has seen the
      // handlers idle.
      std::lock_guard lock(shared->mu);
      if (shared->stopping || ctx.Done()) return;
      ++shared->handlers_running;
    }
    OnExit leave([&] { shared->Decrement(&Shared::handlers_running); });
    handler(payload, first_event);
  };
  bool started = Spawn("subscription " + name, [shared = shared_, ctx, listen = std::move(listen),
                                                counted = std::move(counted)] {
    OnExit ended([&] { shared->Decrement(&Shared::subscription_tasks); });
    listen(ctx, counted);
  });
  if (!started) shared_->Decrement(&Shared::subscription_tasks);
}

void RoleWorker::CancelSubscription(const std::string& name) {
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(shared_->mu);
    auto found = shared_->subscriptions.find(name);
    if (found == shared_->subscriptions.end()) return;
    cancel = found->second;
  }
  cancel();
}

void RoleWorker::CancelSubscriptions() {
  for (const auto& cancel : shared_->CancelFuncs()) cancel();
}

RoleWorker::WorkToken RoleWorker::BeginWork() {
  std::lock_guard lock(shared_->mu);
  ++shared_->work;
  return WorkToken(shared_);
}

bool RoleWorker::Go(const std::string& name, std::function<void()> fn) {
  auto token = std::make_shared<WorkToken>(BeginWork());
  return Spawn(name, [token, fn = std::move(fn)] { fn(); });
}

bool RoleWorker::GoWithKey(const std::string& name, jobmanager::JobKey key,
                           std::function<void()> fn) {
  shared_->BeginKeyedTask();
  // The key is already in the job set, which is what Stop counts and waits for.
  auto held = std::make_shared<jobmanager::JobKey>(std::move(key));
  bool started = Spawn(name, [shared = shared_, held, fn = std::move(fn)]() mutable {
    OnExit done([&] {
      held.reset();
      shared->EndKeyedTask();
    });
    fn();
  });
  if (!started) shared_->EndKeyedTask();
  return started;
}

}  // namespace kestovan::roleworker
