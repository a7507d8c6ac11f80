/*
 * Exercises the key set directly and through its guard, with a fresh local Manager per test so
 * that keys cannot leak between them; one test alone touches the process-wide object. The threaded
 * tests assert only after joining, except for one deliberate check that a waiter is still blocked.
 */
#include "internal/jobmanager/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestovan::jobmanager {
namespace {

TEST(ManagerTest, AKeyIsHeldOnceUntilRemoved) {
  Manager m;
  EXPECT_FALSE(m.HasJobs());
  EXPECT_TRUE(m.TryAdd("web"));
  EXPECT_FALSE(m.TryAdd("web"));
  EXPECT_TRUE(m.TryAdd("topology"));
  EXPECT_TRUE(m.HasJob("web"));
  EXPECT_TRUE(m.HasJobs());
  EXPECT_EQ(m.Count(), 2u);

  m.Remove("web");
  EXPECT_FALSE(m.HasJob("web"));
  EXPECT_TRUE(m.TryAdd("web"));
  EXPECT_EQ(m.Count(), 2u);
}

TEST(ManagerTest, RemovingAnAbsentKeyIsHarmless) {
  Manager m;
  m.Remove("never-added");
  EXPECT_EQ(m.Count(), 0u);
  m.WaitUntilEmpty();  // returns at once on an empty set
}

TEST(ManagerTest, WaitUntilEmptyReturnsOnlyAfterTheLastKeyIsGone) {
  Manager m;
  ASSERT_TRUE(m.TryAdd("a"));
  ASSERT_TRUE(m.TryAdd("b"));
  std::atomic<bool> returned{false};
  // Starts at 99, a count this test cannot produce, so the final 0 must have been stored by the
  // waiter.
  std::atomic<size_t> seen_on_return{99};
  std::thread waiter([&] {
    m.WaitUntilEmpty();
    seen_on_return = m.Count();
    returned = true;
  });
  m.Remove("a");
  // Give a faulty waiter the chance to return early; a correct one keeps waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  m.Remove("b");
  waiter.join();
  EXPECT_EQ(seen_on_return, 0u);
}

TEST(ManagerTest, ABoundedWaitEndsAtItsDeadlineOrWhenTheSetEmpties) {
  using Clock = std::chrono::steady_clock;
  Manager m;
  // The set is tested before the clock matters, so an empty one gives true even though the
  // deadline has already come.
  EXPECT_TRUE(m.WaitUntilEmptyUntil(Clock::now()));
  ASSERT_TRUE(m.TryAdd("held"));
  const auto start = Clock::now();
  EXPECT_FALSE(m.WaitUntilEmptyUntil(start + std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  std::thread remover([&] { m.Remove("held"); });
  // The five minutes are only a ceiling: the wait ends when the remover empties the set, or at
  // once if the remover ran first.
  EXPECT_TRUE(m.WaitUntilEmptyUntil(Clock::now() + std::chrono::minutes(5)));
  remover.join();
}

TEST(ManagerTest, EveryWaiterIsWoken) {
  Manager m;
  ASSERT_TRUE(m.TryAdd("a"));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      m.WaitUntilEmpty();
      ++woken;
    });
  }
  // Some waiters may not be asleep yet when the key goes; they find the set empty and return
  // without a notification, so the joins end either way.
  m.Remove("a");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(ManagerTest, ConcurrentClaimsOfOneKeyHaveOneWinner) {
  Manager m;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The key is never removed, so a thread that starts late loses just as one that races does.
      if (m.TryAdd("same")) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST(ManagerTest, DefaultIsOneObject) { EXPECT_EQ(&Default(), &Default()); }

TEST(JobKeyTest, GivesTheKeyBackOnEveryWayOut) {
  Manager m;
  {
    JobKey key(m, "web");
    ASSERT_TRUE(key.held());
    JobKey second(m, "web");
    EXPECT_FALSE(second);
    EXPECT_TRUE(m.HasJob("web"));
  }
  EXPECT_FALSE(m.HasJobs());

  try {
    JobKey key(m, "web");
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.HasJobs());
}

TEST(JobKeyTest, AGuardThatLostTheRaceLeavesTheWinnersKey) {
  Manager m;
  // Claimed without a guard, so only the loser's destructor could take the key away.
  ASSERT_TRUE(m.TryAdd("web"));
  { JobKey loser(m, "web"); }
  EXPECT_TRUE(m.HasJob("web"));
}

TEST(JobKeyTest, MovingHandsTheKeyOverOnce) {
  Manager m;
  JobKey outer(m, "other");
  {
    JobKey key(m, "web");
    JobKey moved(std::move(key));
    // The source of a move has a null manager, so its destructor at the end of the block removes
    // nothing.
    EXPECT_FALSE(key.held());
    EXPECT_TRUE(moved.held());
    outer = std::move(moved);  // gives "other" back, takes "web"
    EXPECT_FALSE(m.HasJob("other"));
  }
  // Both inner guards are destroyed by now, and "web" survives through outer alone, which is why
  // the count is 1.
  EXPECT_TRUE(m.HasJob("web"));
  EXPECT_EQ(m.Count(), 1u);
}

}  // namespace
}  // namespace kestovan::jobmanager
