// internal/events/event_bus.hpp
//
// The container event bus: an in-process publish/subscribe channel through which the service
// handler announces that a replica's container started or stopped, without knowing who reacts
// (the instance worker keeps health checks and cron reports in line with it).
//
// Publish never waits for a handler: every handler subscribed to the event's type runs on a task
// of its own with its own copy of the event, so handlers of one event run in parallel, events
// may be handled in any order, and no handler sees another's (or the publisher's) changes. Each
// publication is stamped with a number larger than every earlier one's, so a handler can tell an
// event that was overtaken by a later one (of the same container) and skip it; and the bus
// tells whether every publication before a number has been handled, so that what a handler
// keeps to order events can go once no earlier event can still arrive. There is no
// unsubscribe. Thread-safe: the subscriber lists are guarded by a reader/writer lock that
// Publish holds (shared) only while it starts its tasks; the publications in flight have a
// lock of their own, never held while a handler runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/externals/orchestrator/generated/records_service.hpp"

namespace kestovan::events {

// Which event; the system publishes the two values below.
using ContainerEventType = std::string;
inline constexpr std::string_view kContainerStarted = "container_started";
inline constexpr std::string_view kContainerStopped = "container_stopped";

struct ContainerEvent {
  ContainerEventType Type;
  // The service deployment the container belongs to, as the handler received it.
  openapi::ListServicesResponseService Service;
  // The replica whose container it is.
  openapi::ListServiceResponseReplica Replica;
  // The cron run concerned; empty when the event is not about a cron run.
  openapi::ServiceDeploymentCronHistory CronHistory;
  // Set by Publish: the publication's place in the process-wide order (1 for the first).
  uint64_t Sequence = 0;
};

using EventHandler = std::function<void(ContainerEvent)>;

class EventBus {
 public:
  EventBus();

  // Appends `handler` to the list of `eventType`; a handler added twice runs twice.
  void Subscribe(const ContainerEventType& eventType, EventHandler handler);
  // Stamps the event's Sequence, then starts one task per handler of the event's type, in
  // subscription order, each with its own copy, and returns without waiting for them. No
  // subscriber: nothing happens.
  void Publish(ContainerEvent event) const;
  // Whether every handler of every publication stamped below `sequence` has returned, leaving
  // out the publication `besides` (the one a handler asking is handling; 0: none).
  bool HandledAllBefore(uint64_t sequence, uint64_t besides = 0) const;

 private:
  // The publications whose handlers have not all returned; shared with the handler tasks,
  // which may outlive the bus.
  struct InFlight;

  mutable std::shared_mutex mu;
  std::map<ContainerEventType, std::vector<EventHandler>, std::less<>>
      subscribers;  // guarded by mu
  const std::shared_ptr<InFlight> inFlight;
};

// The process-wide bus, created by the first call (once, even under concurrent first calls) and
// never destroyed.
EventBus& InitEventBus();

// Subscribe and Publish on the process-wide bus.
void Subscribe(const ContainerEventType& eventType, EventHandler handler);
void Publish(ContainerEvent event);
bool HandledAllBefore(uint64_t sequence, uint64_t besides = 0);

}  // namespace kestovan::events
