// internal/utils/netconn/wait.hpp
//
// Waiting on a socket with a bound: every blocking step of a connection (a lookup, a connect, a
// handshake, a read or write that would block) sleeps in poll() until the socket is ready, its
// deadline passes or its Waker is signalled, and never wakes on a timer of its own.
//   Waker    an eventfd another thread signals once (a cancellation hook does); it stays
//            signalled, so every later wait ends at once too. Each thread keeps the eventfd of
//            its last waker that was never signalled and gives it to its next one, so a call
//            that nothing cancels makes and closes none; a signalled waker closes its eventfd,
//            so that no wake-up outlives it. Wake must not run once the waker is being
//            destroyed: a cancellation hook that calls it is removed first.
//   Until    what ends a wait early: a deadline (none by default) and an optional waker.
//   WaitFor  ready, or an error of kind kTimeout ("i/o timeout") once the deadline has passed,
//            or of kind kCanceled ("operation was canceled") once the waker was signalled.
// Thread-safe: Wake may be called from any thread while another waits.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/base/error.hpp"

namespace kestovan::netconn {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Ends the waits on this waker, the present one and all later ones; never blocks.
  void Wake();
  bool Woken() const { return woken_.load(std::memory_order_acquire); }
  // The descriptor that becomes readable once woken; -1 when no eventfd could be made (a wait
  // then sees a wake-up only when it next starts).
  int fd() const { return fd_; }

 private:
  int fd_;  // owned: closed, or left to the next waker of the thread that destroys this one
  std::atomic<bool> woken_{false};
};

struct Until {
  Deadline deadline = Deadline::max();
  const Waker* waker = nullptr;
};

// The error of a wait that reached its deadline, and of one whose waker was signalled.
Error TimeoutError();
Error CanceledError();

// The wait's own end, when it has come already: a passed deadline or a signalled waker.
Result<> CheckUntil(const Until& until);

// Blocks until `fd` is ready for `events` (POLLIN, POLLOUT). A failed or closed socket counts as
// ready: the next read or write says why.
Result<> WaitFor(int fd, short events, const Until& until);

}  // namespace kestovan::netconn
