// internal/docker/lifecycle/restart_policy.hpp
//
// The restart policies of services, as the engine event listener applies them: a service
// allows `MaxRestarts` failures within `IntervalMinutes` (0 restarts: no policy). The services
// message stores the policy of each service with the replica containers it covers, and a
// long-lived post-start side task adds its own container. Entries are never removed (the last
// stored policy of a service wins). Process-wide, in memory only, guarded by its own lock.
// Thread-safe.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// Sets the service's policy and adds `containerId` (when not empty) to the containers it
// covers. Never fails.
Result<> SaveRestartPolicy(const std::string& serviceUuid,
                           const openapi::ServiceDeploymentRestartPolicy& policy,
                           const std::string& containerId);

// The policy covering the main container of `containerId` (a side task falls under its main
// container); the zero policy when none does. Never fails.
Result<openapi::ServiceDeploymentRestartPolicy> loadRestartPolicy(const std::string& containerId);

// The policy as "%+v" prints it: "{IntervalMinutes:10 MaxRestarts:3}".
std::string FormatRestartPolicy(const openapi::ServiceDeploymentRestartPolicy& policy);

}  // namespace kestovan::docker
