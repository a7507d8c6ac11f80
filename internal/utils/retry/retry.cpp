#include "internal/utils/retry/retry.hpp"

#include <thread>

namespace kestovan::retry {

Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action) {
  return OnError(attempts, pause, action, [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  });
}

Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action,
                     const SleepFunc& sleep) {
  for (;; --attempts) {
    Result<void> result = action();
    if (result || attempts <= 1 || !sleep(pause)) return result;
  }
}

}  // namespace kestovan::retry
