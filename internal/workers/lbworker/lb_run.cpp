/*
 * Brings one load-balancer replica up to date: it settles the links of its copy of the service,
 * hands that copy to the sidecar and then to the proxy chosen by the service id, and reports the
 * outcome. The first step that fails ends the run with its message as the report, so a run makes
 * one report call at most. The runner keeps no state between runs beyond its three shared clients.
 */
#include "internal/workers/lbworker/lb_run.hpp"

#include <iterator>
#include <utility>

#include "internal/docker/proxy/lb_proxy_config.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/workers/lbworker/back_end_links.hpp"
#include "internal/workers/replicareport/replica_report.hpp"

namespace kestovan::lbworker {
namespace {

// Only the first match changes: "prometheus.g1.prometheus.example.com" becomes
// "mimir.g1.prometheus.example.com". A text without a match comes back as it was.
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

// The link through which the balancer publishes `monitoring` on `domain`: its mesh link to the
// server, with the server's port public and one rule on port 443 admitting `allowedRanges`.
openapi::ListServicesResponseServiceLink Link(const monitoring::MonitoringService& monitoring,
                                              const std::string& domain,
                                              const std::string& allowedRanges) {
  openapi::ListServicesResponseServiceLink link = monitoring::LinkTo(monitoring);
  // The indexes are unchecked, so LinkTo must give a link with at least one replica that has at
  // least one port.
  link.Replicas[0].Ports[0].IsPublic = true;
  openapi::ServiceRunLoadBalancerRule rule;
  rule.PublicPort = 443;
  rule.ServicePort = 0;
  rule.ServiceId = std::string(monitoring.id);
  rule.LoadBalancerRuleUuid = std::string(monitoring.uuid);
  rule.Domain = domain;
  rule.AllowedIpRanges = allowedRanges;
  link.LoadBalancerRules = {rule};
  return link;
}

}  // namespace

std::vector<openapi::ListServicesResponseServiceLink> MonitoringLinks(
    const Service& service, const std::vector<std::string>& publicAddresses) {
  if (publicAddresses.empty()) return {};  // a rule without a range would admit every source
  const std::string ranges = Join(publicAddresses, ",");
  return {
      Link(monitoring::kVictoriaLogs, service.LoggerDomain, ranges),
      Link(monitoring::kMimir, ReplaceFirst(service.PrometheusDomain, "prometheus", "mimir"),
           ranges),
      Link(monitoring::kPrometheus, service.PrometheusDomain, ranges),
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
  const auto publicAddresses = publicAddresses_->Current();
  std::vector<openapi::ListServicesResponseServiceLink> monitoringLinks;
  if (service.ServiceId == kPlatformLoadBalancer && publicAddresses) {
    monitoringLinks = MonitoringLinks(service, *publicAddresses);
  }
  // The monitoring links are passed along so that their back-end names and local ports count as
  // taken before the service's own links are looked at.
  service.Links = OneLinkPerBackEndAndLocalPort(std::move(service.Links), monitoringLinks);
  // haproxy names a rule's conditions after its uuid alone; nginx names nothing after it.
  if (service.ServiceId == kPlatformLoadBalancer) {
    // This runs after links were dropped, so a rule of a dropped link no longer takes a condition
    // name from a rule that stays.
    docker::OneRulePerAclName(monitoringLinks, service.Links);
  }
  // The elements are moved out, so monitoringLinks must not be read after this.
  service.Links.insert(service.Links.end(), std::make_move_iterator(monitoringLinks.begin()),
                       std::make_move_iterator(monitoringLinks.end()));

  auto sidecar =
      docker_->ReloadEnvoyProxy(service, containerId, replica.Ports, freshStart, false, "");
  const replicareport::ReplicaReport report(*orchestrator_, service, containerId, kLbJobName);
  if (!sidecar) {
    report.Failure(sidecar.error().message());
    return;
  }
  // For a service id that is neither of the two, this default value counts as success and the run
  // goes straight on to the status report.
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
