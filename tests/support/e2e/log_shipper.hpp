// tests/support/e2e/log_shipper.hpp
//
// Tests only: the log shipper that the instance and load-balancer roles start at their
// initialisation, as the end-to-end tests run it: the stub component image of the test registry
// in place of the vector image, and a file of the test's own as the engine socket it mounts.
// Its container and sidecar are named by the fixed group and instance uuids of a test, not by
// the run's token, so the test removes them itself (RemoveLogShipper).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/e2e/harness.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::e2e {

// "<group's first segment>-monitoring-vector-client-<instance's first segment>".
inline std::string LogShipperName(std::string_view group, std::string_view instance) {
  const auto first = [](std::string_view uuid) {
    return std::string(uuid.substr(0, uuid.find('-')));
  };
  return first(group) + "-monitoring-vector-client-" + first(instance);
}

// The worker's environment entries for the shipper; the socket file is made in `dir`.
inline std::vector<std::string> LogShipperEnvironment(const TempDir& dir) {
  const fs::path socket = dir.path() / "engine-socket-for-the-shipper";
  std::ofstream(socket).flush();
  return {"KESTOVAN_DOCKER_VECTOR_IMAGE=component", "KESTOVAN_DOCKER_VECTOR_IMAGE_VERSION=1",
          "DOCKER_SOCKET_PATH=" + socket.string()};
}

// Removes the shipper `name`, its sidecar and its network, whether they exist or not.
inline void RemoveLogShipper(const std::string& name) {
  harness::Docker({"rm", "-f", "-v", name, name + "-side-task-envoy-proxy"});
  harness::Docker({"network", "rm", name});
}

}  // namespace kestovan::e2e
