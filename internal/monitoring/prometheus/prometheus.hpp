// internal/monitoring/prometheus/prometheus.hpp
//
// Prometheus of the environment group on the server host, run by the monitoring recipe
// (recipe.hpp): its sidecar publishes 9090 as mesh port 9091 to the load balancer and links to
// the metrics store (local port 7090) and the alert manager (7093), always with a fresh start;
// its three files (files.hpp) sit in the container's "prometheus" directory, mounted at
// /etc/prometheus; the container has no arguments.
//
// Run renders the main configuration and the instance rules from a topology, makes sure the
// service rules file exists (an existing one is left alone), and creates the container or, when
// one of the two files changed, sends it SIGHUP. RunServicesAlert renders the service rules
// and, when they changed, sends SIGHUP; a failed signal is returned (before the first Run there
// is no container yet; the next Run creates it and it reads the file), never turned into a
// re-creation. A reload that did not succeed, from either, stays owed: the next Run or
// RunServicesAlert takes it, changed or not (recipe.hpp).
//
// Logs "[PROM] -- Compile Template %s for container %s..." before each rendering and the
// recipe's texts with the tag "[PROM]". Run and RunServicesAlert share the component's run lock:
// one call at a time per Client, from any task.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::prometheus {

struct Settings {
  std::string EnvironmentGroupUuid;
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker);

  Result<> Run(const openapi::GetTopologyResponse& topology, const std::string& lbServiceId);
  Result<> RunServicesAlert(const openapi::ListAllServicesResponse& services);

 private:
  const Settings settings_;
  monitoring::Recipe recipe_;
};

std::unique_ptr<Client> NewPrometheusClient(Settings settings,
                                            std::shared_ptr<docker::Client> docker);

}  // namespace kestovan::prometheus
