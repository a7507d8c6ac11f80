// internal/monitoring/vector/vector.hpp
//
// The log shipping of an environment group, one vector image in two roles, each run by the
// monitoring recipe (internal/monitoring/recipe) behind its mesh sidecar:
//   - RunVectorClient, on every instance and load-balancer host: the shipper
//     <g>-monitoring-vector-client-<i>, which collects the logs of the host's containers (through
//     the engine socket, DOCKER_SOCKET_PATH or "/var/run/docker.sock") and of its micro virtual
//     machines (port 6000 on 127.0.0.1) and sends them to the aggregator through its sidecar;
//   - RunVectorServer, on the server host: the aggregator <g>-monitoring-vector-server-<g>,
//     which writes them to the log store, archives them in the run's object storage and replays
//     the backup files put in its "backups" directory.
// A run renders its files (vector_config.hpp), re-creates the container when the engine says so
// and otherwise sends it SIGHUP after a change of its "vector.yaml" (a changed replay script
// alone is read at its next execution and needs none). Nothing else is kept between runs.
//
// Errors: "failed to start Envoy proxy for <container>: ..." (sidecar), the bare error of a
// directory that cannot be made (logged as "[VectorClient] Failed to create config directory:
// ..." and the like), "failed to create vector restore script: ...", "failed to create main
// config file: ...", "failed to check if container <container> is running: ..." and the
// engine's error of a launch. The object-storage record (it holds the clear secret key) is
// never logged. Thread-safe: each of the two runs is serialised by its own lock.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::vector {

struct Settings {
  std::string EnvironmentGroupUuid;
  std::string InstanceUuid;  // instance and load-balancer hosts only
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker);

  Result<> RunVectorClient(bool isFirstCall);
  Result<> RunVectorServer(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                           bool isFirstCall);

 private:
  Result<> reloadVectorClient(const std::string& containerName, bool isFirstCall);
  Result<> reloadVectorServer(const std::string& containerName,
                              const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                              bool isFirstCall);

  const Settings settings_;
  monitoring::Recipe shipper_;
  monitoring::Recipe aggregator_;
};

std::unique_ptr<Client> NewVectorClient(Settings settings, std::shared_ptr<docker::Client> docker);

}  // namespace kestovan::vector
