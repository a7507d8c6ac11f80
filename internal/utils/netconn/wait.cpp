#include "internal/utils/netconn/wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "internal/base/sys_text.hpp"

namespace kestovan::netconn {

namespace {

// The eventfd a thread's last unsignalled waker left, closed when the thread ends.
struct SpareEventFd {
  int fd = -1;
  ~SpareEventFd() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local SpareEventFd spare;

}  // namespace

Waker::Waker() : fd_(std::exchange(spare.fd, -1)) {
  if (fd_ < 0) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Waker::~Waker() {
  if (fd_ < 0) return;
  // An unsignalled eventfd's counter is zero, so the next waker starts unreadable.
  if (!Woken() && spare.fd < 0) {
    spare.fd = fd_;
  } else {
    ::close(fd_);
  }
}

void Waker::Wake() {
  woken_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // A full counter still leaves the descriptor readable, which is all a waiter looks at.
    (void)!::write(fd_, &one, sizeof one);
  }
}

Error TimeoutError() { return Error("i/o timeout", ErrorKind::kTimeout); }

Error CanceledError() { return Error("operation was canceled", ErrorKind::kCanceled); }

Result<> CheckUntil(const Until& until) {
  if (until.waker != nullptr && until.waker->Woken()) return Fail(CanceledError());
  if (until.deadline != Deadline::max() && Clock::now() >= until.deadline) {
    return Fail(TimeoutError());
  }
  return {};
}

Result<> WaitFor(int fd, short events, const Until& until) {
  for (;;) {
    if (auto live = CheckUntil(until); !live) return live;
    int timeout_ms = -1;
    if (until.deadline != Deadline::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until.deadline - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd entries[2] = {
        {.fd = fd, .events = events, .revents = 0},
        {.fd = until.waker != nullptr ? until.waker->fd() : -1, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      return Fail(Error("poll: " + ErrnoText(errno), ErrorKind::kErrno, errno));
    }
    if (ready > 0 && entries[0].revents != 0 && entries[1].revents == 0) return {};
  }
}

}  // namespace kestovan::netconn
