// internal/workers/instanceworker/container_event_order.hpp
//
// Keeps the bus events of one container in publication order. The bus handles each event on
// a task of its own, so a "container_stopped" can be handled before the "container_started"
// published ahead of it; acting on the older event then would re-arm health checks on a
// container that was just removed. Handle acts on an event only when no later event of the
// same container was acted on, and acts on one container's events one at a time (events of
// different containers do not wait for each other). One small entry per container name seen,
// kept for the life of the process. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestovan::instanceworker {

class ContainerEventOrder {
 public:
  // Runs `act` unless an event of `containerId` with a larger `sequence` was acted on; true
  // when it ran.
  bool Handle(const std::string& containerId, uint64_t sequence, const std::function<void()>& act);

 private:
  struct Entry {
    std::mutex mu;        // held while one event of the container is acted on
    uint64_t latest = 0;  // guarded by mu
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace kestovan::instanceworker
