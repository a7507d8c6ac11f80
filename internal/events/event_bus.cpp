#include "internal/events/event_bus.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "internal/base/task.hpp"

namespace kestovan::events {

void EventBus::Subscribe(const ContainerEventType& eventType, EventHandler handler) {
  std::unique_lock lock(mu);
  subscribers[eventType].push_back(std::move(handler));
}

void EventBus::Publish(ContainerEvent event) const {
  static std::atomic<uint64_t> published{0};
  event.Sequence = ++published;
  std::shared_lock lock(mu);
  const auto it = subscribers.find(event.Type);
  if (it == subscribers.end()) return;
  const std::string name = "event handler " + event.Type;
  for (size_t i = 0; i < it->second.size(); ++i) {
    // The task owns copies of both the handler and the event, so neither the publisher nor a
    // later Subscribe can change what it runs; the last one takes the publisher's event itself.
    const bool last = i + 1 == it->second.size();
    Spawn(name, [handler = it->second[i], copy = last ? std::move(event) : event]() mutable {
      handler(std::move(copy));
    });
  }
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

}  // namespace kestovan::events
