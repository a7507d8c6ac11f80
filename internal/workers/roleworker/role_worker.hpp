// internal/workers/roleworker/role_worker.hpp
//
// The shape every role worker shares: event-stream subscriptions, each on a task of its own
// with its own cancellation; work started by the handlers on tasks of their own; a stop latch
// that Run blocks on and Stop closes once.
//
// A role derives from RoleWorker and implements Start() (its steps of Run: signing a token,
// opening its subscriptions, starting side tasks). Run() calls Start(), blocks until Stop()
// has closed the latch, then cancels the subscriptions once more and returns. Stop() logs the
// role's stop line, cancels every subscription, waits until no handler is inside a delivery,
// waits for the work still running ("Waiting for %d in-progress job(s) to finish" with the
// number of job keys, when there is any), then closes the latch. All of it takes at most
// metadata::StopTimeLimit(): past it Stop logs "Stop: %d job(s) still running after %ds,
// exiting" (keys, unkeyed work and deliveries still at work) and closes the latch anyway, and
// what runs ends with the process. Stop may be called again: it cancels and waits again.
// Start-up begins the process's stop (process_stop.hpp) before it calls Stop, so that waits
// which serve nothing any more end at once and a stop normally takes seconds.
//
// Work that Stop must wait for is counted before its task starts: a keyed job is started
// with GoWithKey after the handler took its key, unkeyed work through Go or a WorkToken. As
// Stop first waits for handlers to leave, no run can begin after Stop saw nothing running.
//
// Thread-safe. Subscription and work tasks are detached. Start-up never destroys a worker;
// tests do, so a role's destructor calls EndTasks() first: it cancels the subscriptions and
// waits for every task, so none runs on with the role's members gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"

namespace kestovan::roleworker {

// Receives one stream payload (the text after "data: ") and the first-event flag.
using Handler = std::function<void(const std::string& payload, bool first_event)>;
// Follows one stream until `ctx` ends, calling `handler` for each payload (typically
// ListenWithContext of the role's event-stream client bound to a path).
using Listen = std::function<void(const Context& ctx, const Handler& handler)>;

// The Listen of an orchestrator event stream: `client` following `path`.
Listen ListenTo(orchestrator::SSEClient client, std::string path);

// Closed at most once; every waiter is released by the close.
class StopLatch {
 public:
  void Close();
  bool IsClosed() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable closed_cv_;
  bool closed_ = false;  // guarded by mu_
};

class RoleWorker {
 public:
  // `stop_line` is logged first by every Stop().
  explicit RoleWorker(std::string stop_line, jobmanager::Manager& jobs = jobmanager::Default());
  virtual ~RoleWorker();
  RoleWorker(const RoleWorker&) = delete;
  RoleWorker& operator=(const RoleWorker&) = delete;

  void Run();
  void Stop();

 private:
  struct Shared;

 public:
  // Counts one unit of unkeyed work for as long as it lives (movable).
  class WorkToken {
   public:
    WorkToken(WorkToken&& other) noexcept;
    WorkToken& operator=(WorkToken&& other) noexcept;
    WorkToken(const WorkToken&) = delete;
    WorkToken& operator=(const WorkToken&) = delete;
    ~WorkToken();

   private:
    friend class RoleWorker;
    explicit WorkToken(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;  // nullptr once moved from
  };

 protected:
  // The role's steps of Run before it blocks.
  virtual void Start() = 0;

  // Opens the subscription `name` (unique per worker) on a task of its own. Nothing starts
  // once Stop has begun. `handler` runs on that task.
  void Subscribe(const std::string& name, Listen listen, Handler handler);
  // Cancels one subscription; a handler may cancel its own. Unknown names are ignored.
  void CancelSubscription(const std::string& name);
  void CancelSubscriptions();

  // Raises the count of work in progress; Stop waits until every token is gone (or its time
  // limit passed).
  WorkToken BeginWork();
  // Starts `fn` on a detached task, counted as work in progress until it returns.
  bool Go(const std::string& name, std::function<void()> fn);
  // Starts `fn` on a detached task that owns `key` (already taken) and gives it back when
  // `fn` returns; the key is given back at once when no task could be started.
  bool GoWithKey(const std::string& name, jobmanager::JobKey key, std::function<void()> fn);

  jobmanager::Manager& jobs() const { return jobs_; }

  // True once Stop (or EndTasks) has begun: work that loops stops taking more.
  bool Stopping() const;

  // Cancels every subscription and waits until no task of this worker runs any more.
  void EndTasks();

 private:
  // From now on no subscription opens, no delivery starts and Stopping() is true.
  void MarkStopping();
  // MarkStopping, then cancels the open subscriptions.
  void BeginStopping();

  std::string stop_line_;
  jobmanager::Manager& jobs_;
  StopLatch stopped_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestovan::roleworker
