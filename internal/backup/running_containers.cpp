/*
 * Keeps a process-wide record of main container ids: constructing a RunningContainer adds its id,
 * destroying it removes that id, and the listing copies the ids under the same mutex.
 */
#include "internal/backup/running_containers.hpp"

#include <mutex>
#include <set>

namespace kestovan::backup {
namespace {

struct Running {
  std::mutex mu;
  std::multiset<std::string> ids;  // guarded by mu
};

Running& State() {
  static Running* running = new Running;  // never destroyed: runs may end at exit
  return *running;
}

}  // namespace

RunningContainer::RunningContainer(std::string mainContainerId)
    : mainContainerId_(std::move(mainContainerId)) {
  Running& running = State();
  std::lock_guard lock(running.mu);
  running.ids.insert(mainContainerId_);
}

RunningContainer::~RunningContainer() {
  Running& running = State();
  std::lock_guard lock(running.mu);
  // Erasing by iterator removes one entry; erasing by value would also drop equal ids of other
  // live objects.
  running.ids.erase(running.ids.find(mainContainerId_));
}

std::vector<std::string> RunningMainContainerIds() {
  Running& running = State();
  std::lock_guard lock(running.mu);
  return {running.ids.begin(), running.ids.end()};
}

}  // namespace kestovan::backup
