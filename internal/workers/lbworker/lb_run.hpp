// internal/workers/lbworker/lb_run.hpp
//
// The load balancer's work on one replica placed on this host, on every delivery of
// "services/load-balancers/subscribe": the mesh sidecar, then by the service's id haproxy for
// the platform load balancer ("load-balancer") or nginx for a custom one
// ("custom-load-balancer"), then the report decision on the proxy container's local state
// (replica_report.hpp, "x-job-name" "load_balancer_service_deployment"). A sidecar failure is
// reported and leaves both proxies untouched; a proxy failure is reported. The failing
// operations log their own causes; the reports have no line of their own.
//
// The platform load balancer also publishes the environment group's monitoring services (log
// store, metrics store, Prometheus) on public port 443, through three links added to the run's
// own copy of the service, towards the group's server (metadata::ServerPrivateHost()) and
// allowed only from the platform's public addresses (public_addresses.hpp). Without a known
// address list those links are left out rather than published to every source. The run's
// links then keep one link per back-end name and per local port (back_end_links.hpp) and, for
// haproxy, one rule per condition name (docker::OneRulePerAclName), the monitoring links
// claiming first, before the sidecar and the proxy are given them with the monitoring links
// last.
//
// Values from the orchestrator reach the proxy files only through the proxy writers' own
// checks. The caller holds the replica's job key for the whole run. Thread-safe: runs of
// different replicas proceed in parallel on tasks of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/workers/lbworker/clients.hpp"
#include "internal/workers/lbworker/public_addresses.hpp"

namespace kestovan::lbworker {

inline constexpr char kPlatformLoadBalancer[] = "load-balancer";
inline constexpr char kCustomLoadBalancer[] = "custom-load-balancer";
inline constexpr char kLbJobName[] = "load_balancer_service_deployment";

// The three monitoring links of `service` (log store, metrics store, Prometheus) towards the
// server (monitoring::LinkTo: metadata::ServerPrivateHost()), each with its server port public
// and one rule on port 443 allowing `publicAddresses` (joined by ","); none when
// `publicAddresses` is empty.
std::vector<openapi::ListServicesResponseServiceLink> MonitoringLinks(
    const Service& service, const std::vector<std::string>& publicAddresses);

class LbRunner {
 public:
  LbRunner(std::shared_ptr<DockerClient> docker, std::shared_ptr<OrchestratorClient> orchestrator,
           std::shared_ptr<PublicAddresses> publicAddresses);

  // `service` is the run's own copy.
  void handleLbRun(Service service, const Replica& replica, bool freshStart) const;

 private:
  const std::shared_ptr<DockerClient> docker_;
  const std::shared_ptr<OrchestratorClient> orchestrator_;
  const std::shared_ptr<PublicAddresses> publicAddresses_;
};

}  // namespace kestovan::lbworker
