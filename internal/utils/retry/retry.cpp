#include "internal/utils/retry/retry.hpp"

#include "internal/base/process_stop.hpp"

namespace kestovan::retry {

Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action) {
  return OnError(attempts, pause, action,
                 [](std::chrono::nanoseconds d) { return ProcessStop().SleepFor(d); });
}

Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action,
                     const SleepFunc& sleep) {
  for (;; --attempts) {
    Result<void> result = action();
    if (result || attempts <= 1 || !sleep(pause)) return result;
  }
}

}  // namespace kestovan::retry
