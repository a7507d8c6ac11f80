/*
 * Decides for each container event whether it may still act, using a table with one separately
 * locked entry per container. mu_ guards the table and is held briefly, while an entry's own lock
 * is held for as long as the action runs. Handle takes the two one after the other; the clean-up
 * paths hold mu_ and only try the entry locks, so a slow action does not block the table.
 */
#include "internal/workers/instanceworker/container_event_order.hpp"

#include <algorithm>
#include <utility>

namespace kestovan::instanceworker {

ContainerEventOrder::ContainerEventOrder(HandledAllBefore handledAllBefore)
    : handledAllBefore_(std::move(handledAllBefore)) {}

std::pair<std::shared_ptr<ContainerEventOrder::Entry>, std::unique_lock<std::mutex>>
ContainerEventOrder::lockEntry(const std::string& containerId) {
  while (true) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[containerId];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    // The table lock is already released, so a clean-up may erase the entry before this lock is
    // taken. Using it then would order events against an object that later lookups no longer find,
    // hence the retry.
    std::unique_lock lock(entry->mu);
    if (!entry->dropped) return {std::move(entry), std::move(lock)};
  }
}

bool ContainerEventOrder::Handle(const events::ContainerEvent& event,
                                 const std::function<void()>& act) {
  bool acted = false;
  if (event.Replica.ContainerId.empty()) {
    act();
    acted = true;
  } else {
    auto [entry, lock] = lockEntry(event.Replica.ContainerId);
    if (event.Sequence >= entry->latest) {
      entry->latest = event.Sequence;
      // A later start clears the mark again, so a container that came back keeps its entry.
      entry->removed = event.Type == events::kContainerStopped;
      act();
      acted = true;
    }
  }
  // This event may have been the last one a removed container's entry waited for.
  dropRemoved(event.Sequence);
  return acted;
}

void ContainerEventOrder::ForgetAllBut(const std::vector<std::string>& expected) {
  {
    std::lock_guard lock(mu_);
    for (auto& [containerId, entry] : entries_) {
      if (std::ranges::find(expected, containerId) != expected.end()) continue;
      // An entry busy with an event is left to its next look.
      std::unique_lock entryLock(entry->mu, std::try_to_lock);
      if (entryLock) entry->removed = true;
    }
  }
  dropRemoved(0);
}

void ContainerEventOrder::dropRemoved(uint64_t handling) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](auto& item) {
    Entry& entry = *item.second;
    std::unique_lock entryLock(entry.mu, std::try_to_lock);
    if (!entryLock || !entry.removed || !handledAllBefore_(entry.latest, handling)) return false;
    entry.dropped = true;
    return true;
  });
}

size_t ContainerEventOrder::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kestovan::instanceworker
