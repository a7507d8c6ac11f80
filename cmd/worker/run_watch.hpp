// cmd/worker/run_watch.hpp
//
// Runs a worker's Run on a task of its own and, only once that task exists, routes SIGINT
// and SIGTERM to start-up; until then both keep their default effect. Routing is a handler
// that writes the signal to a self-pipe, not a blocked mask read with sigwait: threads that
// libraries or Run started earlier keep whatever mask they have, and every thread may take
// the signal. After the first signal nobody reads the pipe, so later ones are absorbed
// until StopRouting() gives both signals their default effect back.
// One RunWatch per process; it and the worker must outlive the Run task (start-up never
// destroys them: the process ends through Exit).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cmd/worker/stoppable_worker.hpp"
#include "internal/base/error.hpp"

namespace kestovan::startup {

class RunWatch {
 public:
  // Starts worker.Run on its own task, then routes the signals.
  static Result<std::unique_ptr<RunWatch>> Start(StoppableWorker& worker);

  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // Blocks until Run has returned (nullopt) or a routed signal arrived: its description,
  // "interrupt" for SIGINT, "terminated" for SIGTERM.
  std::optional<std::string> WaitForSignalOrRunDone();
  // Blocks until Run has returned; signals arriving meanwhile change nothing.
  void WaitForRunDone();
  // Once Run is done: false when Run let a failure escape instead of returning.
  bool run_returned() const { return run_returned_; }
  // Gives SIGINT and SIGTERM their default effect back.
  void StopRouting();

 private:
  RunWatch(int signal_read, int done_read, int done_write)
      : signal_read_(signal_read), done_read_(done_read), done_write_(done_write) {}
  void MarkRunDone(bool returned);
  void ReadRunDone();

  int signal_read_;
  int done_read_;
  int done_write_;
  bool run_done_ = false;      // main task only
  bool run_returned_ = false;  // main task only, valid once run_done_
};

}  // namespace kestovan::startup
