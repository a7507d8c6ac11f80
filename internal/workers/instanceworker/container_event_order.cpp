#include "internal/workers/instanceworker/container_event_order.hpp"

namespace kestovan::instanceworker {

bool ContainerEventOrder::Handle(const std::string& containerId, uint64_t sequence,
                                 const std::function<void()>& act) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[containerId];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard lock(entry->mu);
  if (sequence < entry->latest) return false;
  entry->latest = sequence;
  act();
  return true;
}

}  // namespace kestovan::instanceworker
