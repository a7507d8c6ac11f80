/*
 * Turns a service description and its variables into the two structures the engine's create call
 * takes, held together in a ContainerSpec. BuildContainerSpec fills in image, labels, environment
 * and command, then the host settings and limits, and the ports last, which touch both structures.
 * A command that cannot be decoded or an invalid port ends the build with an error instead of a
 * partly filled spec. The result does not depend on the input alone: ENVOY_PID_MODE is read from
 * the process environment.
 */
#include "internal/docker/container/container_config.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/images.hpp"
#include "internal/docker/container/names.hpp"

namespace kestovan::docker {
namespace {

constexpr char kEnvoySideTaskMarker[] = "-side-task-envoy-proxy";

// `text` as a JSON list of texts, each element interpolated.
Result<std::vector<std::string>> DecodeList(const std::string& text,
                                            const interpolations::Interpolation& interpolation) {
  std::vector<std::string> list;
  // The text is parsed before its elements are interpolated, so a value holding a quote or a comma
  // stays inside its element and cannot change the list.
  try {
    const nlohmann::json decoded = nlohmann::json::parse(text);
    if (!decoded.is_array()) return Fail(Error("the value is not a JSON list of texts"));
    for (const auto& element : decoded) {
      // One wrong element fails the whole list: ["-p", 8080] is refused, ["-p", "8080"] is
      // accepted.
      if (!element.is_string()) return Fail(Error("an element of the list is not a text"));
      list.push_back(interpolation.ComputeText(element.get<std::string>()));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return list;
}

// Builds the engine's port key, such as "8080/tcp". Both 0 and 65535 pass; the protocol must match
// in lower case, so "TCP" or an empty text is refused.
Result<std::string> PortKey(int32_t port, const std::string& protocol) {
  if (port < 0 || port > 65535) return Failf("invalid port {}", port);
  if (protocol != "tcp" && protocol != "udp" && protocol != "sctp") {
    return Failf("invalid protocol {}", text::Quote(protocol));
  }
  return std::to_string(port) + "/" + protocol;
}

Result<> AddPorts(const openapi::ListServicesResponseService& service,
                  const std::string& containerId, ContainerSpec& spec) {
  auto publish = [&](const std::string& key, const std::string& hostIp,
                     const std::string& hostPort) {
    // The engine wants a published port in both places: exposed in the container's configuration
    // and bound in the host's.
    spec.config.ExposedPorts.insert(key);
    spec.hostConfig.PortBindings[key].push_back({hostIp, hostPort});
  };
  // Load balancers and Envoy side tasks publish each port under the same number on all host
  // interfaces. The vector client gets one fixed port on the loopback address, reachable from the
  // host itself, and other services publish nothing.
  if (service.ServiceId == kLoadBalancerServiceId ||
      containerId.find(kEnvoySideTaskMarker) != std::string::npos) {
    for (const auto& port : service.Ports) {
      auto key = PortKey(port.ServicePort, port.Protocol);
      if (!key) return Fail(key.error());
      publish(*key, "0.0.0.0", std::to_string(port.ServicePort));
    }
  } else if (service.ServiceId == kVectorClientServiceId) {
    publish("6000/tcp", "127.0.0.1", "6000");
  }
  return {};
}

std::vector<std::string> EnvironmentOf(const openapi::ListServicesResponseService& service,
                                       const ServiceVariables& variables) {
  if (variables.unnamedSecret) {
    log::Printf("[Docker] A secret variable of service {} has no name, left out of the environment",
                service.ServiceUuid);
  }
  std::vector<std::string> environment;
  for (const auto& variable : variables.interpolation.KeyValues()) {
    // Without a name the entry would read "=value", which names no variable.
    if (variable.Key.empty()) continue;
    environment.push_back(variable.Key + "=" + variable.Value);
  }
  return environment;
}

}  // namespace

// No value means that neither field is set and the image's default command applies; a field
// holding "[]" gives an empty list instead. Arguments follow the command: ["sh","-c"] and ["echo
// hi"] become ["sh","-c","echo hi"]. Arguments alone form the whole list.
Result<std::optional<std::vector<std::string>>> BuildCommand(
    const openapi::ServiceConfigurationDockerSchema& docker,
    const interpolations::Interpolation& interpolation) {
  std::optional<std::vector<std::string>> command;
  if (!docker.Command.empty()) {
    auto decoded = DecodeList(docker.Command, interpolation);
    if (!decoded) {
      // Shows the command as configured, before interpolation.
      log::Printf("[Docker] Failed to convert command '{}' to string array: {}", docker.Command,
                  decoded.error());
      return Fail(decoded.error());
    }
    command = std::move(*decoded);
  }
  if (!docker.Args.empty()) {
    auto decoded = DecodeList(docker.Args, interpolation);
    if (!decoded) {
      log::Printf("[Docker] Failed to convert command args '{}' to string array: {}", docker.Args,
                  decoded.error());
      return Fail(decoded.error());
    }
    if (!command) command.emplace();
    command->insert(command->end(), decoded->begin(), decoded->end());
  }
  return command;
}

Result<ContainerSpec> BuildContainerSpec(const ContainerSpecInput& input) {
  const auto& service = input.service;
  const auto& docker = service.ServiceConfiguration.Docker;
  ContainerSpec spec;

  spec.config.Image = ServiceImageReference(docker);
  spec.config.Hostname = docker.Hostname;
  spec.config.Labels = ContainerLabels({.ServiceUuid = service.ServiceUuid,
                                        .ServiceId = service.ServiceId,
                                        .EnvironmentUuid = service.EnvironmentUuid,
                                        .ContainerId = input.containerId,
                                        .Managed = input.managed,
                                        .AggregateLogs = input.aggregateLogs});
  spec.config.Env = EnvironmentOf(service, input.variables);
  auto command = BuildCommand(docker, input.variables.interpolation);
  // BuildCommand has already logged the reason, so it is only passed on.
  if (!command) return Fail(command.error());
  spec.config.Cmd = std::move(*command);

  auto& host = spec.hostConfig;
  host.RestartPolicy = input.restartPolicy;
  const char* pidMode = std::getenv("ENVOY_PID_MODE");
  // Any non-empty value turns this on; the value itself is not used.
  if (input.containerId.find(kEnvoySideTaskMarker) != std::string::npos && pidMode != nullptr &&
      *pidMode != '\0') {
    host.PidMode = "host";
  }
  if (service.ServiceId == kCustomLoadBalancerServiceId) host.NetworkMode = "host";
  if (service.CpuLimit > 0) {
    // The limit counts thousandths of a CPU and the engine billionths: 500 becomes 0.5 and then
    // 500000000. Zero or less leaves the field at its default.
    host.NanoCpus = static_cast<int64_t>(static_cast<double>(service.CpuLimit) / 1000.0 * 1e9);
  }
  if (service.MemoryLimitMiB > 0) {
    // From MiB to bytes: 512 becomes 536870912.
    host.Memory = static_cast<int64_t>(service.MemoryLimitMiB * 1024.0f * 1024.0f);
  }
  if (service.UseNvidiaGpu) {
    // A count of -1 asks the engine for all GPUs.
    host.DeviceRequests.push_back({.Driver = "nvidia", .Count = -1, .Capabilities = {{"gpu"}}});
  }
  // AddPorts does not log, so its error is logged here. It may have added some ports before
  // failing; that spec is dropped.
  if (auto ported = AddPorts(service, input.containerId, spec); !ported) {
    log::Printf("[Docker] Launch error: {}", ported.error());
    return Fail(ported.error());
  }
  return spec;
}

}  // namespace kestovan::docker
