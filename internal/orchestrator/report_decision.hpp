// internal/orchestrator/report_decision.hpp
//
// Whether a replica run tells the orchestrator about its container. Every delivery re-runs
// every replica, so a run reports only when what the host shows differs from the replica's
// status as the message carried it:
//   orchestrator DONE, success true:  report only a container that is not successful (false);
//   orchestrator DONE, success false: report only a successful container (true);
//   any other status, or no replica:  report only a successful container (true).
// Used by the instance replica run and the load-balancer replica run. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::orchestrator {

struct ContainerStatus {
  std::string Status;
  bool Success = false;
};

// The status and success of the first replica of `service` named `containerId`;
// ("PENDING", false) when there is none.
ContainerStatus GetContainerStatusFromService(const openapi::ListServicesResponseService& service,
                                              std::string_view containerId);

// The success value to report, or nothing when no report is due.
std::optional<bool> NeedsNotifyDone(const openapi::ListServicesResponseService& service,
                                    std::string_view containerId, bool localIsSuccess);

}  // namespace kestovan::orchestrator
