/*
 * Exercises contexts through their public interface: the root, cancellation down a chain,
 * deadlines, waking a sleeper and hooks. The timing tests pair a short event with a far longer
 * sleep, so a false result from SleepFor shows that the event ended it.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace kestovan {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.SleepFor(1ms));
}

// The root is shared by every task: its children must not queue on one lock or pile up there.
TEST(ContextTest, ChildrenOfTheRootAreNotTrackedButChildrenOfOthersAre) {
  std::vector<std::pair<Context, Context::CancelFunc>> children;
  // The vector keeps all hundred contexts alive, so the zero below means they were not tracked,
  // not that they had expired.
  for (int i = 0; i < 100; ++i) children.push_back(Context::WithTimeout(Context::Background(), 1h));
  EXPECT_EQ(Context::Background().LiveChildrenForTesting(), 0u);

  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, unused] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(parent.LiveChildrenForTesting(), 1u);
  cancel_parent();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, unused] = Context::WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // The parent has already emptied its list of children, so `late` gets its reason while it is
  // being made.
  auto [late, unused2] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, DeadlineEndsSleepAndReportsExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.SleepFor(10s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // A passed deadline leaves no recorded error to hand on; the child asks for 1 h but is cut to
  // the deadline of `ctx`, which has already passed.
  auto [child, c2] = Context::WithTimeout(ctx, 1h);
  EXPECT_LE(*child.Deadline(), *ctx.Deadline()) << "a child never outlives its parent's deadline";
}

TEST(ContextTest, CancelWakesASleeperOnAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  // The bound is far above the 10 ms delay to tolerate a slow machine, yet far below the 1 h
  // sleep.
  EXPECT_LT(Context::Clock::now() - start, 10s);
  canceller.join();
  ctx.Wait();  // returns at once once ended
}

TEST(ContextTest, CancelHooksRunOnceOnCancellationWhileTheyAreHeld) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int held = 0, dropped = 0, late = 0;
  // The hook must be kept in a variable: a discarded one would unregister at once, as `gone` does
  // at the end of its block.
  auto hook = child.OnCancel([&] { ++held; });
  {
    auto gone = child.OnCancel([&] { ++dropped; });
  }
  cancel_parent();
  // The child already ended through its parent, so this second cancel returns early and `held`
  // stays at 1.
  cancel_child();
  EXPECT_EQ(held, 1);
  EXPECT_EQ(dropped, 0);
  auto after = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a hook on an ended context runs at once";
  // The root never runs hooks, so `late` keeps the 1 from the call before.
  auto never = Context::Background().OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kestovan
