/*
 * Runs a RoleWorker on real threads and checks what Stop waits for, what it logs and when it lets
 * Run return. A FakeStream feeds payloads to the subscriptions, a Gate holds a handler or a task
 * at a chosen point, and TestWorker lets each test supply its Start steps as a lambda. The usual
 * path is Start on the Running thread, a payload through the handler into a task, then Stop on
 * another thread. Tests line these threads up through flags, gates and log lines, so a step that
 * the next one depends on is waited for first.
 */
#include "internal/workers/roleworker/role_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/scoped_env/scoped_env.hpp"

namespace kestovan::roleworker {
namespace {

using namespace std::chrono_literals;

// A stream whose payloads the test pushes; follows the listening contract: returns once the
// context ended, and flags only the first delivery.
class FakeStream {
 public:
  // A payload pushed before the subscription opens stays queued, so a test may push right after it
  // starts Run.
  void Push(std::string payload) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(payload));
    cv_.notify_all();
  }

  // The function keeps a pointer to this stream, which therefore has to outlive the task that
  // listens.
  Listen AsListen() {
    return [this](const Context& ctx, const Handler& handler) {
      bool first = true;
      while (!ctx.Done()) {
        std::unique_lock lock(mu_);
        // Cancelling the context does not notify cv_, so the wait is cut off after 2ms to let the
        // loop look at the context again.
        cv_.wait_for(lock, 2ms, [&] { return !queue_.empty(); });
        // The context is checked again after the wait: a payload that arrives together with the
        // cancellation stays in the queue.
        if (queue_.empty() || ctx.Done()) continue;
        std::string payload = std::move(queue_.front());
        queue_.pop_front();
        // A handler may block on a gate for a long time; with mu_ still held, Push would block
        // along with it.
        lock.unlock();
        handler(payload, first);
        first = false;
      }
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
  }

  // Returns false after 20 seconds. The count of ended listeners never goes down, so n counts from
  // the stream's construction.
  bool WaitEnded(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  int ended_ = 0;
};

// A gate a task waits at until the test opens it.
class Gate {
 public:
  // A gate opens once: a second set_value on the same promise throws.
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  // A shared future lets several tasks wait at one gate. It is initialised from promise_, so it
  // must stay declared after it.
  std::shared_future<void> future_ = promise_.get_future().share();
};

class TestWorker : public RoleWorker {
 public:
  explicit TestWorker(jobmanager::Manager& jobs, std::function<void(TestWorker&)> start = {})
      : RoleWorker("Stopping test worker", jobs), start_(std::move(start)) {}

  using RoleWorker::BeginWork;
  using RoleWorker::CancelSubscription;
  using RoleWorker::Go;
  using RoleWorker::GoWithKey;
  using RoleWorker::Subscribe;

 protected:
  void Start() override {
    if (start_) start_(*this);
  }

 private:
  std::function<void(TestWorker&)> start_;
};

// Runs the worker's Run on a thread of its own, as start-up does.
class Running {
 public:
  explicit Running(TestWorker& worker) : thread_([&worker] { worker.Run(); }) {}
  // Run returns only once Stop has closed the latch, so Stop must have been called before this
  // object goes out of scope.
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(RoleWorkerTest, StopWaitsForAKeyedRunAndThenReleasesRun) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  FakeStream stream;
  Gate run_may_end;
  std::atomic<bool> run_ended{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe("stream", stream.AsListen(), [&](const std::string& payload, bool) {
      jobmanager::JobKey key(jobs, payload);
      ASSERT_TRUE(key.held());
      // From here the task owns the key. The handler returns at once, and it is the key that keeps
      // Stop waiting.
      w.GoWithKey("run", std::move(key), [&] {
        run_may_end.Wait();
        run_ended = true;
      });
    });
  });
  Running running(worker);
  // The loop below waits until the handler holds the key; a Stop that began earlier could cancel
  // the subscription before the run exists.
  stream.Push("group-1");
  while (!jobs.HasJob("group-1")) std::this_thread::yield();

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    worker.Stop();
    stop_returned = true;
  });
  // Stop logs this line after it has counted the key, so the check that follows looks at a Stop
  // that is really waiting.
  ASSERT_TRUE(logs.WaitFor("Waiting for 1 in-progress job(s) to finish"));
  EXPECT_FALSE(stop_returned);  // Stop cannot return while the run holds its key
  run_may_end.Open();
  stopper.join();
  EXPECT_TRUE(run_ended);
  EXPECT_FALSE(jobs.HasJobs());
  running.Join();
  EXPECT_TRUE(stream.WaitEnded());
  EXPECT_EQ(logs.CountContaining("Stopping test worker"), 1u);
}

TEST(RoleWorkerTest, WorkStartedByAHandlerStillDeliveringWhenStopBeginsIsWaitedFor) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  FakeStream stream;
  Gate handler_may_go_on, run_may_end;
  std::atomic<bool> in_handler{false}, run_ended{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe("stream", stream.AsListen(), [&](const std::string& payload, bool) {
      in_handler = true;
      handler_may_go_on.Wait();  // Stop cancels the subscription meanwhile
      jobmanager::JobKey key(jobs, payload);
      w.GoWithKey("run", std::move(key), [&] {
        run_may_end.Wait();
        run_ended = true;
      });
    });
  });
  Running running(worker);
  stream.Push("group-1");
  while (!in_handler) std::this_thread::yield();

  std::thread stopper([&] { worker.Stop(); });
  // The stop line is logged before Stop cancels or waits. The handler is let go only after it, so
  // the key is taken while Stop is already under way, and the later count of 1 shows that jobs are
  // counted after handlers have left.
  ASSERT_TRUE(logs.WaitFor("Stopping test worker"));
  handler_may_go_on.Open();
  ASSERT_TRUE(logs.WaitFor("Waiting for 1 in-progress job(s) to finish"));
  run_may_end.Open();
  stopper.join();
  EXPECT_TRUE(run_ended);
  running.Join();
}

// The waiting line counts the job keys; unkeyed work is waited for all the same.
TEST(RoleWorkerTest, TheWaitingLineCountsJobKeysAndUnkeyedWorkIsWaitedForToo) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  Gate first_may_end, keyed_may_end;
  std::atomic<int> finished{0};
  // Optional, so that the test can drop the token at a moment of its own choosing.
  std::optional<RoleWorker::WorkToken> queued;
  std::atomic<bool> started{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    ASSERT_TRUE(w.Go("render", [&] {
      first_may_end.Wait();
      ++finished;
    }));
    jobmanager::JobKey key(jobs, "group-1");
    ASSERT_TRUE(w.GoWithKey("launch", std::move(key), [&] {
      keyed_may_end.Wait();
      ++finished;
    }));
    queued.emplace(w.BeginWork());  // work queued but not started yet
    started = true;
  });
  Running running(worker);
  while (!started) std::this_thread::yield();

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    worker.Stop();
    stop_returned = true;
  });
  // Three units are in progress here, one from Go, one keyed and one token, but the line counts
  // keys and says 1.
  ASSERT_TRUE(logs.WaitFor("Waiting for 1 in-progress job(s) to finish"));
  keyed_may_end.Open();
  first_may_end.Open();
  while (finished < 2) std::this_thread::yield();
  EXPECT_FALSE(stop_returned);  // the queued work still counts
  queued.reset();
  stopper.join();
  running.Join();
  EXPECT_EQ(logs.CountContaining("in-progress job(s)"), 1u);
}

// No work, no waiting line.
TEST(RoleWorkerTest, NothingRunningStopsWithoutTheWaitingLine) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  TestWorker worker(jobs);
  Running running(worker);
  // Stop may come before or after Run has called Start; with nothing started, both orders end the
  // same way.
  worker.Stop();
  running.Join();
  EXPECT_EQ(logs.CountContaining("Stopping test worker"), 1u);
  EXPECT_EQ(logs.CountContaining("in-progress job(s)"), 0u);
}

// Past its time limit Stop stops waiting: it says what still runs and releases Run, whatever
// a run or a delivery is doing.
TEST(RoleWorkerTest, StopGivesUpOnWhatStillRunsAtItsTimeLimit) {
  test_support::LogCapture logs;
  test_support::ScopedEnv limit("KESTOVAN_STOP_TIMEOUT_SECONDS", "1");
  jobmanager::Manager jobs;
  FakeStream stream;
  Gate may_end;
  std::atomic<int> in_handler{0};
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe("stream", stream.AsListen(), [&](const std::string& payload, bool) {
      if (payload == "hung delivery") {
        ++in_handler;
        may_end.Wait();
        return;
      }
      w.GoWithKey("run", jobmanager::JobKey(jobs, payload), [&] { may_end.Wait(); });
    });
  });
  Running running(worker);
  stream.Push("group-1");
  stream.Push("group-2");
  // The stream delivers in order, so once this payload is in its handler both keyed runs have been
  // started: 2 keys and 1 delivery make the 3 in the expected line.
  stream.Push("hung delivery");
  while (in_handler == 0) std::this_thread::yield();

  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { worker.Stop(); });
  // The result is kept and checked after the joins. A fatal assertion here would leave the
  // function with stopper still joinable, which terminates the process.
  const bool gave_up = logs.WaitFor("Stop: 3 job(s) still running after 1s, exiting", 1, 20s);
  may_end.Open();  // so that a Stop that would not give up ends the test all the same
  stopper.join();
  running.Join();
  EXPECT_TRUE(gave_up);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(logs.CountContaining("in-progress job(s)"), 0u);  // the delivery never ended
}

TEST(RoleWorkerTest, AHandlerCanCancelItsOwnSubscription) {
  jobmanager::Manager jobs;
  FakeStream own, other;
  std::atomic<int> own_calls{0}, other_calls{0};
  std::atomic<bool> first_flag{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe("init", own.AsListen(), [&](const std::string&, bool first) {
      first_flag = first;
      ++own_calls;
      w.CancelSubscription("init");
    });
    w.Subscribe("services", other.AsListen(), [&](const std::string&, bool) { ++other_calls; });
  });
  Running running(worker);
  own.Push("a");
  // The first call cancels the subscription before it returns, so the listener ends with this
  // payload still queued and own_calls stays at 1.
  own.Push("b");
  ASSERT_TRUE(own.WaitEnded());
  // The other subscription must still deliver after the first was cancelled.
  other.Push("x");
  while (other_calls == 0) std::this_thread::yield();
  EXPECT_EQ(own_calls, 1);
  EXPECT_TRUE(first_flag);
  worker.Stop();
  running.Join();
  EXPECT_TRUE(other.WaitEnded());
}

TEST(RoleWorkerTest, NoPayloadIsHandledOnceTheSubscriptionWasCancelled) {
  jobmanager::Manager jobs;
  std::atomic<int> calls{0};
  std::atomic<bool> listening{false}, delivered_late{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    // A client that checks its context only before waiting, then delivers what it read.
    w.Subscribe(
        "stream",
        [&](const Context& ctx, const Handler& handler) {
          listening = true;
          ctx.Wait();
          // The context has ended by now, so it is the worker, not the stream, that has to drop
          // this payload.
          handler("late", false);
          // Set after the handler returned, so the test reads calls only when the late delivery
          // has been tried.
          delivered_late = true;
        },
        [&](const std::string&, bool) { ++calls; });
  });
  Running running(worker);
  while (!listening) std::this_thread::yield();
  worker.Stop();
  running.Join();
  while (!delivered_late) std::this_thread::yield();
  EXPECT_EQ(calls, 0);
}

TEST(RoleWorkerTest, StopTwiceWaitsAgainAndRunReturnsOnce) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  FakeStream stream;
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe("stream", stream.AsListen(), [](const std::string&, bool) {});
  });
  Running running(worker);
  worker.Stop();
  running.Join();
  // The key is taken directly in the job set, with no task behind it: the second Stop waits for
  // the set to empty although Run has long returned.
  ASSERT_TRUE(jobs.TryAdd("late-key"));
  std::thread second([&] { worker.Stop(); });
  ASSERT_TRUE(logs.WaitFor("Waiting for 1 in-progress job(s) to finish"));
  jobs.Remove("late-key");
  second.join();
  EXPECT_EQ(logs.CountContaining("Stopping test worker"), 2u);
}

TEST(RoleWorkerTest, StopBeforeRunOpensNothing) {
  jobmanager::Manager jobs;
  std::atomic<int> listens{0};
  TestWorker worker(jobs, [&](TestWorker& w) {
    w.Subscribe(
        "stream", [&](const Context&, const Handler&) { ++listens; },
        [](const std::string&, bool) {});
  });
  worker.Stop();
  // Run still calls Start, but Subscribe starts nothing once Stop has begun, so the listener is
  // never entered.
  worker.Run();  // returns at once: the latch is closed
  EXPECT_EQ(listens, 0);
}

}  // namespace
}  // namespace kestovan::roleworker
