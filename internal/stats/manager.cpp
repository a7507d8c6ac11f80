/*
 * Owns the one statistics server of the process and ties its start to readiness. Port and cache
 * time are read when the manager is constructed, while the clients arrive later through SetReady,
 * which creates the server and runs it on a separate task.
 */
#include "internal/stats/manager.hpp"

#include <atomic>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/stats/settings.hpp"

namespace kestovan::stats {
namespace {

std::atomic<Manager*> processManager{nullptr};
std::once_flag processManagerOnce;

}  // namespace

Manager::Manager(std::string version)
    : version_(std::move(version)),
      port_(PortFromEnvironment()),
      cacheTTL_(CacheTTLFromEnvironment()) {}

void Manager::SetReady(std::shared_ptr<StatsDockerClient> dockerClient,
                       std::shared_ptr<StatsIncusClient> incusClient) {
  std::unique_lock lock(readyMutex_);
  ready_ = true;
  // Later calls leave the first server running and ignore the clients they bring.
  std::call_once(startOnce_, [&] {
    server_ = std::make_shared<Server>(std::move(dockerClient), std::move(incusClient), version_,
                                       Server::Options{.port = port_, .cacheTTL = cacheTTL_});
    // Start blocks until Stop, hence the task; the captured shared pointer keeps the server alive
    // while it runs.
    Spawn("stats server", [server = server_] {
      if (auto started = server->Start(); !started) {
        log::Printf("[Stats] Stats server error: {}", started.error());
      }
    });
    log::Print("[Stats] Stats server started and ready");
  });
}

void Manager::Stop() {
  std::shared_lock lock(readyMutex_);
  if (!ready_ || !server_) return;
  log::Print("[Stats] Stopping stats server");
  server_->Stop();
}

Manager& GetManager(const std::string& version) {
  // Only the first caller's version is used.
  std::call_once(processManagerOnce, [&] { processManager = new Manager(version); });
  return *processManager;
}

void SetReady(std::shared_ptr<StatsDockerClient> dockerClient,
              std::shared_ptr<StatsIncusClient> incusClient) {
  if (Manager* manager = processManager.load()) {
    manager->SetReady(std::move(dockerClient), std::move(incusClient));
  }
}

}  // namespace kestovan::stats
