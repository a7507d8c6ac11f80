// cmd/worker/stoppable_worker.hpp
//
// What start-up requires of a role worker. Start-up calls Run on a task of its own; on
// SIGINT or SIGTERM it calls Stop from its main task while Run is still running, then waits
// for Run to return. Implementations define how the two meet (typically Stop releases a
// queue that Run blocks on). Stop is called at most once.
#pragma once

namespace kestovan::startup {

class StoppableWorker {
 public:
  virtual ~StoppableWorker() = default;
  // Blocks until the worker has stopped.
  virtual void Run() = 0;
  // Asks the worker to stop and returns; Run then returns once the worker has stopped.
  virtual void Stop() = 0;
};

}  // namespace kestovan::startup
