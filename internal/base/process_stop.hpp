// internal/base/process_stop.hpp
//
// The stop of the process, as a Context that ends when start-up begins it (on SIGINT or
// SIGTERM, just before it calls the role worker's Stop). Waits that serve nothing once the
// process is stopping sleep on it, so that they end at once instead of holding the stop: a
// start-up health-check window and its retries, retry pauses, the wait for a DNS record.
// Work itself (engine and REST calls, host commands) goes on until the stop's time limit.
// A failure found after the stop began may be the stop's own doing (a wait it cut short), so
// runs send no failure report then: the next start finds the real state again.
// Only start-up begins the stop, so tests that stop a role worker leave it live.
// Thread-safe.
#pragma once

#include "internal/base/context.hpp"

namespace kestovan {

// Ends when BeginProcessStop() is called; never before.
const Context& ProcessStop();
// Ends ProcessStop(); later calls do nothing.
void BeginProcessStop();
// Whether the stop has begun.
bool ProcessStopping();

}  // namespace kestovan
