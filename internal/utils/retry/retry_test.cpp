#include "internal/utils/retry/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/process_stop.hpp"

namespace kestovan::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// An action that fails with "failure N" until its `succeed_at`-th call (0: never succeeds).
struct Flaky {
  int succeed_at;
  int calls = 0;
  Result<void> operator()() {
    ++calls;
    if (calls == succeed_at) return {};
    return Failf("failure {}", calls);
  }
};

TEST(OnErrorTest, CallsPausesAndTheErrorReturned) {
  struct Case {
    int attempts;
    int succeed_at;
    int want_calls;
    int want_pauses;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {0, 0, 1, 0, "failure 1"}, {-5, 0, 1, 0, "failure 1"}, {1, 0, 1, 0, "failure 1"},
      {3, 2, 2, 1, ""},          {3, 0, 3, 2, "failure 3"},  {3, 1, 1, 0, ""},
      {5, 5, 5, 4, ""},
  };
  for (const auto& c : cases) {
    Flaky flaky{c.succeed_at};
    std::vector<nanoseconds> pauses;
    auto result = OnError(c.attempts, milliseconds(250), std::ref(flaky), [&](nanoseconds d) {
      pauses.push_back(d);
      return true;
    });
    const std::string error = result ? "" : result.error().message();
    EXPECT_EQ(flaky.calls, c.want_calls) << c.attempts << "/" << c.succeed_at;
    EXPECT_EQ(pauses, std::vector<nanoseconds>(c.want_pauses, milliseconds(250)));
    EXPECT_EQ(error, c.want_error) << c.attempts << "/" << c.succeed_at;
  }
}

TEST(OnErrorTest, ACutShortPauseStopsTheRetries) {
  Flaky flaky{0};
  auto result = OnError(10, milliseconds(1), std::ref(flaky), [](nanoseconds) { return false; });
  EXPECT_EQ(flaky.calls, 1);
  EXPECT_EQ(result.error().message(), "failure 1");
}

TEST(OnErrorTest, PausesWithTheThreadByDefaultAndWithAContextWhenAsked) {
  Flaky flaky{3};
  EXPECT_TRUE(OnError(3, milliseconds(1), std::ref(flaky)));
  EXPECT_EQ(flaky.calls, 3);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Flaky cancelled{0};
  auto result = OnError(5, std::chrono::hours(1), std::ref(cancelled),
                        [&ctx = ctx](nanoseconds d) { return ctx.SleepFor(d); });
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_FALSE(result);
}

// Once the process's stop has begun, a default pause ends at once: no retry holds the stop.
// The stop cannot be undone, so it begins in a copy of this binary.
TEST(OnErrorTest, TheDefaultPauseEndsWhenTheProcessStopBegins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BeginProcessStop();
        Flaky flaky{0};
        auto result = OnError(5, std::chrono::hours(1), std::ref(flaky));
        std::fprintf(stderr, "[%d][%s]", flaky.calls, result.error().message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[1\\]\\[failure 1\\]$");
}

}  // namespace
}  // namespace kestovan::retry
