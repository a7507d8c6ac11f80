// internal/stats/manager.hpp
//
// The process-wide statistics exporter. Start-up makes the manager once, only with --stats
// (GetManager); the role worker readies it after its first successful initialisation
// (SetReady), which builds and starts the server the first time only; start-up's Stop asks the
// server to stop without waiting. Without a manager SetReady does nothing. The manager is never
// destroyed. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/stats/clients.hpp"
#include "internal/stats/server.hpp"

namespace kestovan::stats {

class Manager {
 public:
  // `port` and `cacheTTL` as the environment gives them when the manager is made.
  explicit Manager(std::string version);

  // Marks the manager ready; the first time, starts the server on a task of its own.
  void SetReady(std::shared_ptr<StatsDockerClient> dockerClient,
                std::shared_ptr<StatsIncusClient> incusClient);
  // When ready, asks the server to stop; does not wait.
  void Stop();

 private:
  const std::string version_;
  const int port_;
  const std::chrono::nanoseconds cacheTTL_;
  std::once_flag startOnce_;
  std::shared_mutex readyMutex_;
  bool ready_ = false;              // guarded by readyMutex_
  std::shared_ptr<Server> server_;  // guarded by readyMutex_
};

// The process-wide manager, made by the first call with `version`.
Manager& GetManager(const std::string& version);

// Readies the process-wide manager when there is one; otherwise does nothing. The instance role
// passes its micro virtual machine client, the other roles null.
void SetReady(std::shared_ptr<StatsDockerClient> dockerClient,
              std::shared_ptr<StatsIncusClient> incusClient);

}  // namespace kestovan::stats
