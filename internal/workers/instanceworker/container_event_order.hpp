// internal/workers/instanceworker/container_event_order.hpp
//
// Keeps the bus events of one container in publication order. The bus handles each event on
// a task of its own, so a "container_stopped" can be handled before the "container_started"
// published ahead of it; acting on the older event then would re-arm health checks on a
// container that was just removed. Handle acts on an event only when no later event of the
// same container was acted on, and acts on one container's events one at a time (events of
// different containers do not wait for each other).
//
// An entry per replica container holds the last event acted on. It goes once the container
// is removed ("container_stopped", or no longer expected on the host) and no earlier event of
// the process can still arrive (the bus has handled every one before it): a later event then
// starts a fresh entry, which orders it just as the old one would have. A cron run publishes
// a single "container_started" under a container name of its own: there is nothing to order,
// so it is acted on at once and leaves no entry. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/events/event_bus.hpp"

namespace kestovan::instanceworker {

class ContainerEventOrder {
 public:
  // Whether every event published before a sequence was handled, leaving out the one being
  // handled (events::HandledAllBefore).
  using HandledAllBefore = std::function<bool(uint64_t sequence, uint64_t besides)>;
  explicit ContainerEventOrder(HandledAllBefore handledAllBefore = events::HandledAllBefore);

  // Runs `act` unless an event of the same container with a larger sequence was acted on;
  // true when it ran.
  bool Handle(const events::ContainerEvent& event, const std::function<void()>& act);
  // The host keeps only the containers in `expected`; the others were removed.
  void ForgetAllBut(const std::vector<std::string>& expected);
  // Containers with an entry (for tests).
  size_t Size() const;

 private:
  struct Entry {
    std::mutex mu;         // held while one event of the container is acted on
    uint64_t latest = 0;   // guarded by mu
    bool removed = false;  // guarded by mu: the container is gone as of `latest`
    bool dropped = false;  // guarded by mu: no longer in the table; look it up again
  };
  // The entry of `containerId`, locked, created when missing.
  std::pair<std::shared_ptr<Entry>, std::unique_lock<std::mutex>> lockEntry(
      const std::string& containerId);
  // Drops the entries of removed containers that no earlier event can reach any more; the
  // event `handling` (0: none) is the caller's own, whose handler is about to return.
  void dropRemoved(uint64_t handling);

  const HandledAllBefore handledAllBefore_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace kestovan::instanceworker
