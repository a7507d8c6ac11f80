#include "internal/workers/lbworker/lb_run.hpp"

#include <utility>

#include "internal/metadata/env.hpp"
#include "internal/workers/replicareport/replica_report.hpp"

namespace kestovan::lbworker {
namespace {

// One monitoring service as the load balancer publishes it.
struct MonitoringService {
  const char* serviceId;
  int32_t servicePort;
  int32_t localPort;
  const char* variablePrefix;  // "MONITORING_VL" gives MONITORING_VL_HOST, _PORT, _ADDR
  const char* ruleUuid;
};

constexpr MonitoringService kLogStore{"monitoring-victorialogs", 9428, 7428, "MONITORING_VL",
                                      "ec2094ee-6866-42bc-9d14-37fc142f44b7"};
constexpr MonitoringService kMetricsStore{"monitoring-mimir", 9009, 7090, "MONITORING_MIMIR",
                                          "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d"};
constexpr MonitoringService kPrometheus{"monitoring-prometheus", 9090, 9091,
                                        "MONITORING_PROMETHEUS",
                                        "412ea221-903d-4476-8199-72120f6ba666"};

std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

openapi::ListServicesResponseServiceLink Link(const MonitoringService& monitoring,
                                              const std::string& domain,
                                              const std::string& serverAddress,
                                              const std::string& allowedRanges) {
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceId = monitoring.serviceId;
  link.ToServicePort = monitoring.servicePort;
  link.LocalExposedPort = monitoring.localPort;
  link.ToServiceProtocol = "tcp";
  const std::string prefix = monitoring.variablePrefix;
  link.VariableHost = prefix + "_HOST";
  link.VariablePort = prefix + "_PORT";
  link.VariableAddress = prefix + "_ADDR";

  openapi::ServiceDeploymentReplicaPort port;
  port.ServicePort = monitoring.servicePort;
  port.ServiceMeshPort = monitoring.localPort;
  port.Protocol = "tcp";
  port.IsPublic = true;
  Replica server;
  server.PrivateIp = serverAddress;
  server.DesiredState = std::string(openapi::kDeploymentStateDeployed);
  server.Success = true;
  server.CanReceiveTraffic = true;
  server.Ports = {port};
  link.Replicas = {server};

  openapi::ServiceRunLoadBalancerRule rule;
  rule.PublicPort = 443;
  rule.ServicePort = 0;
  rule.ServiceId = monitoring.serviceId;
  rule.LoadBalancerRuleUuid = monitoring.ruleUuid;
  rule.Domain = domain;
  rule.AllowedIpRanges = allowedRanges;
  link.LoadBalancerRules = {rule};
  return link;
}

}  // namespace

std::vector<openapi::ListServicesResponseServiceLink> MonitoringLinks(
    const Service& service, const std::string& serverAddress,
    const std::vector<std::string>& publicAddresses) {
  const std::string ranges = Join(publicAddresses, ",");
  return {
      Link(kLogStore, service.LoggerDomain, serverAddress, ranges),
      Link(kMetricsStore, ReplaceFirst(service.PrometheusDomain, "prometheus", "mimir"),
           serverAddress, ranges),
      Link(kPrometheus, service.PrometheusDomain, serverAddress, ranges),
  };
}

LbRunner::LbRunner(std::shared_ptr<DockerClient> docker,
                   std::shared_ptr<OrchestratorClient> orchestrator,
                   std::shared_ptr<PublicAddresses> publicAddresses)
    : docker_(std::move(docker)),
      orchestrator_(std::move(orchestrator)),
      publicAddresses_(std::move(publicAddresses)) {}

void LbRunner::handleLbRun(Service service, const Replica& replica, bool freshStart) const {
  const std::string& containerId = replica.ContainerId;
  const std::string serverAddress = metadata::ServerPrivateHost();
  const auto publicAddresses = publicAddresses_->Current();
  if (service.ServiceId == kPlatformLoadBalancer && publicAddresses) {
    for (auto& link : MonitoringLinks(service, serverAddress, *publicAddresses)) {
      service.Links.push_back(std::move(link));
    }
  }

  auto sidecar = docker_->ReloadEnvoyProxy(service, containerId, replica.Ports, freshStart,
                                           false, "");
  const replicareport::ReplicaReport report(*orchestrator_, service, containerId, kLbJobName);
  if (!sidecar) {
    report.Failure(sidecar.error().message());
    return;
  }
  Result<> proxy;
  if (service.ServiceId == kPlatformLoadBalancer) {
    proxy = docker_->ReloadHaproxy(service, replica, freshStart);
  } else if (service.ServiceId == kCustomLoadBalancer) {
    proxy = docker_->ReloadNginx(service, replica, freshStart);
  }
  if (!proxy) {
    report.Failure(proxy.error().message());
    return;
  }
  auto [running, success] = docker_->GetLocalContainerStatus(containerId);
  (void)running;
  report.ReportLocalStatus(success);
}

}  // namespace kestovan::lbworker
