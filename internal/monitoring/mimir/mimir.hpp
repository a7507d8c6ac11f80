// internal/monitoring/mimir/mimir.hpp
//
// The metrics store of the server host (the monitoring recipe, recipe.hpp, with one file):
// its sidecar publishes 9009 as mesh port 7090 to Prometheus and the load balancer, fresh only
// on the first message of its stream; "mimir.yml" (mimir_config.hpp) sits in the container's
// "mimir" directory, mounted at /etc/mimir, and its data in "data", mounted at /data/mimir; the
// container runs "-config.file=/etc/mimir/mimir.yml". A changed file is taken up by SIGHUP.
//
// Logs "[Mimir] -- Compile Template for container %s..." before rendering and the recipe's
// texts; never the object-storage record, which carries the clear key. One run at a time per
// Client; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::mimir {

struct Settings {
  std::string EnvironmentGroupUuid;
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker);

  // `s3Endpoint` carries its clear secret key (monitorings3::Client::GetS3Info);
  // `monitoringRetentionSize` is not used by the metrics store.
  Result<> Run(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
               int32_t monitoringRetentionDays, const std::string& monitoringRetentionSize,
               const std::string& lbServiceId, bool isFirstCall);

 private:
  const Settings settings_;
  monitoring::Recipe recipe_;
};

std::unique_ptr<Client> NewMimirClient(Settings settings, std::shared_ptr<docker::Client> docker);

}  // namespace kestovan::mimir
