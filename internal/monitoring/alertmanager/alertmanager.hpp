// internal/monitoring/alertmanager/alertmanager.hpp
//
// The alert manager of the server host (the monitoring recipe, recipe.hpp, with one file): its
// sidecar publishes 9093 as mesh port 7093 to Prometheus and the load balancer, rendered with a
// fresh start on every run; "alertmanager.yml" (alertmanager_config.hpp) sits in the
// container's "alertmanager" directory, mounted at /etc/alertmanager, its data in "data",
// mounted at /data/alertmanager; the container runs
// "--config.file=/etc/alertmanager/alertmanager.yml". A changed file (a new monitoring token)
// is taken up by SIGHUP.
//
// Logs "[AlertManager] -- Compile Template for container %s..." before rendering and the
// recipe's texts (no start line); never the token. One run at a time per Client; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/monitoring/recipe/recipe.hpp"

namespace kestovan::alertmanager {

struct Settings {
  std::string EnvironmentGroupUuid;
  std::string WorkspaceUuid;  // not read here
  std::string ApiUrl;         // the server's --api-url
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker);

  // Refuses an empty or malformed API URL (CheckApiUrl) before anything is touched.
  Result<> Run(const std::string& monitoringToken, const std::string& lbServiceId);

 private:
  const Settings settings_;
  monitoring::Recipe recipe_;
};

std::unique_ptr<Client> NewAlertManagerClient(Settings settings,
                                              std::shared_ptr<docker::Client> docker);

}  // namespace kestovan::alertmanager
