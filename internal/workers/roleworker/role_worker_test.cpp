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

namespace kestovan::roleworker {
namespace {

using namespace std::chrono_literals;

// A stream whose payloads the test pushes; follows the listening contract: returns once the
// context ended, and flags only the first delivery.
class FakeStream {
 public:
  void Push(std::string payload) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(payload));
    cv_.notify_all();
  }

  Listen AsListen() {
    return [this](const Context& ctx, const Handler& handler) {
      bool first = true;
      while (!ctx.Done()) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 2ms, [&] { return !queue_.empty(); });
        if (queue_.empty() || ctx.Done()) continue;
        std::string payload = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        handler(payload, first);
        first = false;
      }
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
  }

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
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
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
      w.GoWithKey("run", std::move(key), [&] {
        run_may_end.Wait();
        run_ended = true;
      });
    });
  });
  Running running(worker);
  stream.Push("group-1");
  while (!jobs.HasJob("group-1")) std::this_thread::yield();

  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    worker.Stop();
    stop_returned = true;
  });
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
  ASSERT_TRUE(logs.WaitFor("Stopping test worker"));
  handler_may_go_on.Open();
  ASSERT_TRUE(logs.WaitFor("Waiting for 1 in-progress job(s) to finish"));
  run_may_end.Open();
  stopper.join();
  EXPECT_TRUE(run_ended);
  running.Join();
}

TEST(RoleWorkerTest, UnkeyedWorkIsCountedAndWaitedFor) {
  test_support::LogCapture logs;
  jobmanager::Manager jobs;
  Gate first_may_end;
  std::atomic<int> finished{0};
  std::optional<RoleWorker::WorkToken> queued;
  std::atomic<bool> started{false};
  TestWorker worker(jobs, [&](TestWorker& w) {
    ASSERT_TRUE(w.Go("render", [&] {
      first_may_end.Wait();
      ++finished;
    }));
    queued.emplace(w.BeginWork());  // work queued but not started yet
    started = true;
  });
  Running running(worker);
  while (!started) std::this_thread::yield();

  std::thread stopper([&] { worker.Stop(); });
  ASSERT_TRUE(logs.WaitFor("Waiting for 2 in-progress job(s) to finish"));
  first_may_end.Open();
  while (finished == 0) std::this_thread::yield();
  queued.reset();
  stopper.join();
  running.Join();
  EXPECT_EQ(finished, 1);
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
  own.Push("b");
  ASSERT_TRUE(own.WaitEnded());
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
          handler("late", false);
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
  worker.Run();  // returns at once: the latch is closed
  EXPECT_EQ(listens, 0);
}

}  // namespace
}  // namespace kestovan::roleworker
