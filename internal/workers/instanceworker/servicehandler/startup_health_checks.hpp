// internal/workers/instanceworker/servicehandler/startup_health_checks.hpp
//
// The health checks a replica run waits for after it (re)created a container, before it
// reports: the service's checks as the periodic probes run them, command placeholders replaced
// (DockerClient::HealthChecksToRun). Checks run one after another in list order; the first
// failing one ends the series with "health check <name> failed"; an empty list passes. One
// check:
//   - a polling window of InitialDelaySeconds in which failures do not count: the check runs
//     at once and then every IntervalSeconds until it passes or the window has passed;
//   - then at most Retries attempts (1 when Retries is 0 or less), IntervalSeconds apart, the
//     first passing attempt ending the check.
// Each run of the command is bounded by the check's TimeoutSeconds when it is above 0, so a
// hung command cannot hold the run (and its job key) for ever; a time-out is a failed run.
// Runs on the caller's task; `sleep` makes the pauses (tests pass a fake clock). A pause cut
// short ends the check as failed, without the retries.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/utils/retry/retry.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::servicehandler {

Result<> executeHealthChecks(DockerClient& docker, const std::string& containerId,
                             const std::vector<RunnableHealthCheck>& checks,
                             const retry::SleepFunc& sleep);

// The pauses of a real run: the calling thread sleeps until the pause passed or the process's
// stop began (a check window may be far longer than the stop may take).
bool SleepThread(std::chrono::nanoseconds duration);

}  // namespace kestovan::servicehandler
