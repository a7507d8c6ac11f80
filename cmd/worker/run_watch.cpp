#include "cmd/worker/run_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/task.hpp"

namespace kestovan::startup {
namespace {

constexpr int kRoutedSignals[] = {SIGINT, SIGTERM};

// Write end of the signal pipe; set before the handler is installed, never changed after.
int signal_write_fd = -1;

void OnSignal(int signo) {
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // The pipe is non-blocking: when it is full the signal is dropped, one pending is enough.
  ssize_t written = ::write(signal_write_fd, &byte, 1);
  (void)written;
  errno = saved_errno;
}

Result<void> SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : kRoutedSignals) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      return Failf("cannot set the handler of signal {}: {}", signo, ErrnoText(errno));
    }
  }
  return {};
}

// Reads one byte from `fd`, retrying on interruption. False at end of file or on error.
bool ReadByte(int fd, unsigned char& byte) {
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

Result<std::unique_ptr<RunWatch>> RunWatch::Start(StoppableWorker& worker) {
  int signal_pipe[2];
  int done_pipe[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(done_pipe, O_CLOEXEC) != 0) {
    return Failf("cannot create the signal pipes: {}", ErrnoText(errno));
  }
  signal_write_fd = signal_pipe[1];
  std::unique_ptr<RunWatch> watch(new RunWatch(signal_pipe[0], done_pipe[0], done_pipe[1]));

  RunWatch* self = watch.get();
  bool started = Spawn("worker", [self, &worker] {
    bool returned = false;
    try {
      worker.Run();
      returned = true;
    } catch (const std::exception& e) {
      log::Printf("Worker Run failed: {}", e.what());
    } catch (...) {
      log::Print("Worker Run failed with an unknown exception");
    }
    self->MarkRunDone(returned);
  });
  if (!started) return Fail(Error("cannot start the worker's Run task"));

  if (auto routed = SetDisposition(OnSignal); !routed) return Fail(routed.error());
  return watch;
}

void RunWatch::MarkRunDone(bool returned) {
  unsigned char byte = returned ? 1 : 0;
  while (::write(done_write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void RunWatch::ReadRunDone() {
  unsigned char byte = 0;
  run_returned_ = ReadByte(done_read_, byte) && byte == 1;
  run_done_ = true;
}

std::optional<std::string> RunWatch::WaitForSignalOrRunDone() {
  for (;;) {
    pollfd fds[] = {{done_read_, POLLIN, 0}, {signal_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: our own handler just ran
    if (fds[0].revents != 0) {
      ReadRunDone();
      return std::nullopt;
    }
    unsigned char signo = 0;
    if (fds[1].revents != 0 && ReadByte(signal_read_, signo)) return SignalText(signo);
  }
}

void RunWatch::WaitForRunDone() {
  if (!run_done_) ReadRunDone();
}

void RunWatch::StopRouting() {
  // Restoring the default disposition cannot fail for these two signals.
  (void)SetDisposition(SIG_DFL);
}

}  // namespace kestovan::startup
