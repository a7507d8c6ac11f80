#include "internal/utils/netconn/wait.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/context.hpp"

namespace kestovan::netconn {
namespace {

using namespace std::chrono_literals;

// Both ends of a local stream socket pair.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int near() const { return fds[0]; }
  int far() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// One wait of a call as an HTTP transfer makes it: the call's waker, signalled by a hook on its
// Context that goes before the waker does.
Result<> WaitInCall(const Context& ctx, int fd, Clock::duration bound) {
  Waker waker;
  auto wake_on_cancel = ctx.OnCancel([&waker] { waker.Wake(); });
  return WaitFor(fd, POLLIN, Until{.deadline = Clock::now() + bound, .waker = &waker});
}

// Calls on one thread pass their wakers' eventfd on: however the previous call was cancelled,
// the next one waits for its own socket, and its own cancellation still ends its poll at once.
TEST(WaitTest, ACancelledCallNeverEndsTheNextCallsWait) {
  for (const bool cancel_during_wait : {false, true}) {
    SCOPED_TRACE(cancel_during_wait ? "cancelled while it waited" : "cancelled once it ended");
    SocketPair quiet;
    auto [first, cancel_first] = Context::WithCancel(Context::Background());
    {
      std::jthread cancelling;
      if (cancel_during_wait) {
        cancelling = std::jthread([&] {
          std::this_thread::sleep_for(50ms);
          cancel_first();
        });
      }
      auto waited = WaitInCall(first, quiet.near(), cancel_during_wait ? 20s : 10ms);
      ASSERT_FALSE(waited);
      EXPECT_TRUE(
          waited.error().Is(cancel_during_wait ? ErrorKind::kCanceled : ErrorKind::kTimeout));
    }
    cancel_first();

    // The next call's socket becomes readable a little later: its wait ends then, not before
    // and not at its deadline.
    SocketPair answering;
    std::jthread answer([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(::write(answering.far(), "x", 1), 1);
    });
    auto [second, cancel_second] = Context::WithCancel(Context::Background());
    const auto started = Clock::now();
    auto ready = WaitInCall(second, answering.near(), 20s);
    EXPECT_TRUE(ready) << ready.error().message();
    EXPECT_LT(Clock::now() - started, 10s);
    answer.join();

    auto [third, cancel_third] = Context::WithCancel(Context::Background());
    std::jthread cancelling([&] {
      std::this_thread::sleep_for(50ms);
      cancel_third();
    });
    const auto third_started = Clock::now();
    auto cancelled = WaitInCall(third, quiet.near(), 20s);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCanceled)) << cancelled.error().message();
    EXPECT_LT(Clock::now() - third_started, 10s);
  }
}

}  // namespace
}  // namespace kestovan::netconn
