/*
 * Checks that End cancels and joins the group's tasks, that Wait joins them without cancelling,
 * and that an ended group refuses new ones.
 */
#include "internal/base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace kestovan {
namespace {

TEST(TaskGroup, EndCancelsItsTasksAndReturnsOnlyOnceTheyHaveEnded) {
  std::atomic<int> ended{0};
  auto group = std::make_unique<TaskGroup>();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group->Spawn("waiter", [&ended, ctx = group->context()] {
      // Blocks until the context is cancelled, so ended reaches 3 only through End.
      ctx.Wait();
      ended++;
    }));
  }
  group->End();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(group->context().Done());

  bool ran = false;
  EXPECT_FALSE(group->Spawn("late", [&ran] { ran = true; }));
  // The destructor calls End a second time, on a group that has already ended.
  group.reset();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, WaitReturnsOnceTheTasksHaveReturnedWithoutCancelling) {
  TaskGroup group;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Spawn("short", [&ran] { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(group.context().Done());
  group.Wait();  // an idle group returns at once
}

}  // namespace
}  // namespace kestovan
