// internal/docker/container/service_variables.hpp
//
// The variables of a service as its containers see them, in this order: its plain
// environment variables, its secret variables in clear (fetched from the secret store at every
// call), and three variables per link that point at the mesh sidecar (host, port and
// "host:port" of the link's local port). They become the container's environment and fill the
// %NAME% placeholders of its command, files and health checks. A variable may come without a
// name (a link that leaves one empty, a secret whose variable has no key): it stays in the
// interpolation, so placeholders and hashes are what they were, and the container's environment
// leaves it out (container_config.hpp).
// Values are never logged: a launch masks the engine's error texts with the secret values.
// Thread-safe (each call builds its own Interpolation).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The host name by which a replica's containers reach its mesh sidecar (the sidecar's host
// name, and the host of every link variable).
inline constexpr char kServiceMeshHost[] = "kestovan-service-mesh";

// The clear value of each secret variable by name. The first variable naming a secret uuid
// names its value; a secret of several fields leaves one of them. Logs "[Docker] Failed to get
// secrets: %v" when the secret store fails.
Result<std::map<std::string, std::string>> GetSensitiveEnvVars(
    OrchestratorClient& orchestrator, const openapi::ListServicesResponseService& service);

// A service's variables with what a launch needs to know of its secrets.
struct ServiceVariables {
  interpolations::Interpolation interpolation;
  std::vector<std::string> secretValues;  // in clear
  bool unnamedSecret = false;             // a secret value came without a variable name

  // `error` with every secret value masked (cmd::MaskSecrets on the error): the engine's
  // errors may quote the environment or the command they were given.
  Error Masked(const Error& error) const;
};

// Logs "[Docker] Failed to get sensitive env vars: %v" when the secrets cannot be had.
Result<ServiceVariables> GetServiceVariables(OrchestratorClient& orchestrator,
                                             const openapi::ListServicesResponseService& service);

// The interpolation of GetServiceVariables; `mainContainerId` is not used.
Result<interpolations::Interpolation> GetServiceInterpolation(
    OrchestratorClient& orchestrator, const openapi::ListServicesResponseService& service,
    const std::string& mainContainerId);

}  // namespace kestovan::docker
