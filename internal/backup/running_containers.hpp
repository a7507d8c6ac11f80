// internal/backup/running_containers.hpp
//
// The one-shot backup and restore containers of volumes that are running now, by the main
// container id their "io.kestovan.main-container-id" label carries (a replica, the instance
// id of an instance-pool backup, or a restore container's own name). The engine's clean-up
// removes every platform container whose main container the services message does not
// expect; GetBackupContainerIds (lists.hpp) adds these ids, so a run that no list entry (or
// no replica) accounts for is not killed half-way. A RunningContainer is registered before
// its container is created and leaves once the run has ended. Process-wide; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kestovan::backup {

class RunningContainer {
 public:
  explicit RunningContainer(std::string mainContainerId);
  ~RunningContainer();
  RunningContainer(const RunningContainer&) = delete;
  RunningContainer& operator=(const RunningContainer&) = delete;

 private:
  std::string mainContainerId_;
};

// The main container ids of the running one-shots (one per run: an id may repeat).
std::vector<std::string> RunningMainContainerIds();

}  // namespace kestovan::backup
