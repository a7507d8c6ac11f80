#include "internal/events/event_bus.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "internal/base/on_exit.hpp"
#include "internal/base/task.hpp"

namespace kestovan::events {

struct EventBus::InFlight {
  std::mutex mu;
  std::map<uint64_t, size_t> running;  // publication to handlers still running; guarded by mu

  // One handler of the publication `sequence` has returned.
  void Handled(uint64_t sequence) {
    std::lock_guard lock(mu);
    auto it = running.find(sequence);
    if (it != running.end() && --it->second == 0) running.erase(it);
  }
};

EventBus::EventBus() : inFlight(std::make_shared<InFlight>()) {}

void EventBus::Subscribe(const ContainerEventType& eventType, EventHandler handler) {
  std::unique_lock lock(mu);
  subscribers[eventType].push_back(std::move(handler));
}

void EventBus::Publish(ContainerEvent event) const {
  static std::atomic<uint64_t> published{0};
  std::shared_lock lock(mu);
  const auto it = subscribers.find(event.Type);
  const size_t handlers = it == subscribers.end() ? 0 : it->second.size();
  {
    // Stamped and counted in one step: HandledAllBefore never sees a number stamped but not
    // yet in flight.
    std::lock_guard inFlightLock(inFlight->mu);
    event.Sequence = ++published;
    if (handlers > 0) inFlight->running[event.Sequence] = handlers;
  }
  if (handlers == 0) return;
  const std::string name = "event handler " + event.Type;
  const uint64_t sequence = event.Sequence;
  for (size_t i = 0; i < handlers; ++i) {
    // The task owns copies of both the handler and the event, so neither the publisher nor a
    // later Subscribe can change what it runs; the last one takes the publisher's event itself.
    const bool last = i + 1 == handlers;
    const bool spawned = Spawn(name, [inFlight = inFlight, sequence, handler = it->second[i],
                                      copy = last ? std::move(event) : event]() mutable {
      OnExit done([&] { inFlight->Handled(sequence); });
      handler(std::move(copy));
    });
    if (!spawned) inFlight->Handled(sequence);
  }
}

bool EventBus::HandledAllBefore(uint64_t sequence, uint64_t besides) const {
  std::lock_guard lock(inFlight->mu);
  for (const auto& [running, handlers] : inFlight->running) {
    if (running >= sequence) return true;
    if (running != besides) return false;
  }
  return true;
}

EventBus& InitEventBus() {
  // Leaked on purpose: detached handler tasks may still use the bus while the process ends.
  static EventBus* const bus = new EventBus();
  return *bus;
}

void Subscribe(const ContainerEventType& eventType, EventHandler handler) {
  InitEventBus().Subscribe(eventType, std::move(handler));
}

void Publish(ContainerEvent event) { InitEventBus().Publish(std::move(event)); }

bool HandledAllBefore(uint64_t sequence, uint64_t besides) {
  return InitEventBus().HandledAllBefore(sequence, besides);
}

}  // namespace kestovan::events
