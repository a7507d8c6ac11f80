// internal/utils/retry/retry.hpp
//
// Calls an action until it succeeds, a bounded number of times. The action runs at most
// max(attempts, 1) times, with one pause between two calls and none after the last; the
// result is success or the error of the last call.
//
// The pause goes through a sleep function, so a caller can make it end with its Context
// ([&ctx](auto d) { return ctx.SleepFor(d); }) and tests can count pauses without waiting.
// A sleep function that returns false stops the retries: the last error is returned at once.
// Without one the pause sleeps on the process's stop (process_stop.hpp), so a stop ends it.
// Thread-safe as far as the action is.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/error.hpp"

namespace kestovan::retry {

using Action = std::function<Result<void>()>;
// Waits for the duration; false when the wait was cut short.
using SleepFunc = std::function<bool(std::chrono::nanoseconds)>;

// Pauses by sleeping the calling thread until the pause passed or the process's stop began.
Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action);

Result<void> OnError(int attempts, std::chrono::nanoseconds pause, const Action& action,
                     const SleepFunc& sleep);

}  // namespace kestovan::retry
