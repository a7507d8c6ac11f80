/*
 * Builds the variables a service's containers see from its record. GetServiceInterpolation is a
 * thin wrapper around GetServiceVariables, which takes the clear secrets from GetSensitiveEnvVars
 * and keeps their values aside so that Masked can hide them in later errors. When the secrets
 * cannot be fetched the whole call fails, so no caller gets a partial set.
 */
#include "internal/docker/container/service_variables.hpp"

#include "internal/base/log.hpp"
#include "internal/utils/cmd/shell.hpp"

namespace kestovan::docker {

Result<std::map<std::string, std::string>> GetSensitiveEnvVars(
    OrchestratorClient& orchestrator, const openapi::ListServicesResponseService& service) {
  std::map<std::string, std::string> values;
  // Without secret variables the store is not asked, so such a service does not depend on it.
  if (service.SensitiveEnvironmentVariables.empty()) return values;

  std::map<std::string, std::map<std::string, std::string>> secrets;
  for (const auto& variable : service.SensitiveEnvironmentVariables) {
    // Variables that share a secret uuid share one entry, and the last one's encrypted values are
    // sent.
    secrets[variable.SecretUuid] =
        variable.EncryptedValues.value_or(std::map<std::string, std::string>{});
  }
  const auto request = ServiceSecretRequest(std::move(secrets), service.ServiceUuid,
                                            service.EnvironmentUuid, service.WorkspaceUuid, false);
  auto answer = orchestrator.GetSecret(Context::Background(), request);
  if (!answer) {
    log::Printf("[Docker] Failed to get secrets: {}", answer.error());
    return Fail(answer.error());
  }
  if (!answer->DecryptedSecrets) return values;
  for (const auto& [uuid, fields] : *answer->DecryptedSecrets) {
    // The name stays empty when no variable refers to this uuid; the value is then kept under the
    // empty name.
    std::string name;
    for (const auto& variable : service.SensitiveEnvironmentVariables) {
      if (variable.SecretUuid == uuid) {
        name = variable.Key;
        break;
      }
    }
    // Each field is written to the same name, so the last one visited stays.
    for (const auto& [field, value] : fields) values[name] = value;
  }
  return values;
}

Error ServiceVariables::Masked(const Error& error) const {
  // The views point into secretValues and are used only within this call.
  const std::vector<std::string_view> secrets(secretValues.begin(), secretValues.end());
  return cmd::MaskSecrets(error, secrets);
}

Result<ServiceVariables> GetServiceVariables(OrchestratorClient& orchestrator,
                                             const openapi::ListServicesResponseService& service) {
  ServiceVariables variables;
  auto& interpolation = variables.interpolation;
  for (const auto& variable : service.EnvironmentVariables) {
    interpolation.Add(variable.Key, variable.Value);
  }
  auto secrets = GetSensitiveEnvVars(orchestrator, service);
  if (!secrets) {
    log::Printf("[Docker] Failed to get sensitive env vars: {}", secrets.error());
    return Fail(secrets.error());
  }
  for (const auto& [name, value] : *secrets) {
    interpolation.Add(name, value);
    variables.secretValues.push_back(value);
    // Once one secret has no name, the flag stays set.
    variables.unnamedSecret = variables.unnamedSecret || name.empty();
  }
  for (const auto& link : service.Links) {
    const std::string port = std::to_string(link.LocalExposedPort);
    interpolation.Add(link.VariableHost, kServiceMeshHost);
    interpolation.Add(link.VariablePort, port);
    interpolation.Add(link.VariableAddress, std::string(kServiceMeshHost) + ":" + port);
  }
  return variables;
}

Result<interpolations::Interpolation> GetServiceInterpolation(
    OrchestratorClient& orchestrator, const openapi::ListServicesResponseService& service,
    const std::string& /*mainContainerId*/) {
  auto variables = GetServiceVariables(orchestrator, service);
  if (!variables) return Fail(variables.error());
  // Only the interpolation leaves here; the list of secret values is dropped.
  return std::move(variables->interpolation);
}

}  // namespace kestovan::docker
