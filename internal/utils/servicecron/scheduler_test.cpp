#include "internal/utils/servicecron/scheduler.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock/fake_clock.hpp"

namespace kestovan::servicecron {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;

TimePoint Utc(int month, int day, int hour, int minute) {
  return date::sys_days{date::year{2026} / month / day} + std::chrono::hours{hour} +
         std::chrono::minutes{minute};
}

// Counts the runs of a job; a run may be held at a gate until the test opens it.
class Runs {
 public:
  Job Counting() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return started_ >= n; });
  }
  // The test waits for its jobs to end before the counters go away.
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return finished_ >= n; });
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;   // guarded by mu_
  int finished_ = 0;  // guarded by mu_
  bool open_ = true;  // guarded by mu_
};

class SchedulerTest : public ::testing::Test {
 protected:
  const date::time_zone* paris_ = *LoadLocation("Europe/Paris");
  FakeClock clock_{Utc(1, 10, 0, 0)};  // 01:00 in Paris
  Runs runs_;
};

TEST_F(SchedulerTest, RunsAtItsTimeAndNeverEarly) {
  Scheduler scheduler(paris_, {.clock = &clock_});
  auto id = scheduler.Add("0 2 * * *", runs_.Counting());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  scheduler.Start();
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(1, 10, 1, 0)));

  // A wake-up a millisecond before the activation goes back to sleep until it.
  const size_t waits = clock_.WaitCount();
  clock_.Set(Utc(1, 10, 1, 0) - 1ms);
  ASSERT_TRUE(clock_.WaitForWaiter(waits, Utc(1, 10, 1, 0)));
  EXPECT_EQ(runs_.started(), 0);

  clock_.Set(Utc(1, 10, 1, 0));
  ASSERT_TRUE(runs_.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForWaiter(waits + 1, Utc(1, 11, 1, 0)));
  EXPECT_EQ(scheduler.Entry(*id)->next, Utc(1, 11, 1, 0));
  scheduler.Stop();
  EXPECT_TRUE(runs_.WaitFinished(1));
}

TEST_F(SchedulerTest, LateFiringRunsOnceAndCountsOnFromThen) {
  Scheduler scheduler(paris_, {.clock = &clock_});
  ASSERT_TRUE(scheduler.Add("0 2 * * *", runs_.Counting()));
  scheduler.Start();
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(1, 10, 1, 0)));

  // Three activations slept through: one run, and the next one is the coming day's.
  const size_t waits = clock_.WaitCount();
  clock_.Set(Utc(1, 13, 5, 0));
  ASSERT_TRUE(clock_.WaitForWaiter(waits, Utc(1, 14, 1, 0)));
  ASSERT_TRUE(runs_.WaitStarted(1));
  EXPECT_EQ(runs_.started(), 1);
  scheduler.Stop();
  EXPECT_TRUE(runs_.WaitFinished(1));
}

TEST_F(SchedulerTest, RemovedEntryNeverFires) {
  Scheduler scheduler(paris_, {.clock = &clock_});
  auto keep = scheduler.Add("0 3 * * *", [] {});
  auto gone = scheduler.Add("0 2 * * *", runs_.Counting());
  ASSERT_TRUE(keep && gone);
  EXPECT_EQ(*gone, 2);
  scheduler.Start();
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(1, 10, 1, 0)));

  const size_t waits = clock_.WaitCount();
  scheduler.Remove(*gone);
  scheduler.Remove(99);  // unknown: ignored
  ASSERT_TRUE(clock_.WaitForWaiter(waits, Utc(1, 10, 2, 0)));
  clock_.Set(Utc(1, 10, 1, 30));
  ASSERT_TRUE(clock_.WaitForWaiter(waits + 1, Utc(1, 10, 2, 0)));
  EXPECT_EQ(runs_.started(), 0);
  ASSERT_EQ(scheduler.Entries().size(), 1u);
  EXPECT_EQ(scheduler.Entries()[0].id, *keep);
  EXPECT_FALSE(scheduler.Entry(*gone));

  // Ids are not reused.
  auto again = scheduler.Add("0 4 * * *", [] {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3);
  scheduler.Stop();
}

TEST_F(SchedulerTest, SkipsAFiringWhileThePreviousRunGoesOnButTheRawJobRuns) {
  Scheduler scheduler(paris_, {.skip_if_still_running = true, .clock = &clock_});
  auto id = scheduler.Add("0 2 * * *", runs_.Counting());
  ASSERT_TRUE(id);
  scheduler.Start();
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(1, 10, 1, 0)));

  runs_.Close();
  clock_.Set(Utc(1, 10, 1, 0));
  ASSERT_TRUE(runs_.WaitStarted(1));  // held at the gate

  const std::optional<EntryInfo> entry = scheduler.Entry(*id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->expression, "0 2 * * *");
  entry->job();  // skipped: returns at once without running
  EXPECT_EQ(runs_.started(), 1);

  runs_.Open();
  entry->raw_job();  // the raw job is not wrapped
  EXPECT_EQ(runs_.started(), 2);
  scheduler.Stop();

  // Once the held run has ended, the wrapped job runs again. The run counts itself finished
  // just before the wrapper lets go of the entry, so a call in between is still skipped.
  ASSERT_TRUE(runs_.WaitFinished(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs_.started() < 3 && std::chrono::steady_clock::now() < deadline) {
    entry->job();
    std::this_thread::yield();
  }
  EXPECT_EQ(runs_.started(), 3);
}

TEST_F(SchedulerTest, RefusedExpressionAddsNothing) {
  Scheduler scheduler(paris_, {.clock = &clock_});
  auto id = scheduler.Add("61 * * * *", [] {});
  ASSERT_FALSE(id);
  EXPECT_TRUE(scheduler.Entries().empty());
  EXPECT_EQ(*scheduler.Add("@hourly", [] {}), 1);
}

}  // namespace
}  // namespace kestovan::servicecron
