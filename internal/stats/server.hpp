// internal/stats/server.hpp
//
// The statistics server: "/metrics" on every interface of its port, any method, answering the
// figures of the running platform containers (label "io.kestovan.managed=true") and of the
// managed micro virtual machines. Samples are cached for the cache TTL, so scrapes within it
// make no engine call; a refresh samples every container one after the other, and a container
// or instance that cannot be sampled is logged and left out. CPU use is measured against the
// previous refresh, so the first scrape shows 0.00 for every sample.
//
// Start listens and blocks until Stop (or a listening failure); Stop may come from any task,
// before or during Start, and only asks. Scrapes are answered on the HTTP server's connection
// threads, several at once; no lock is held while the engine is asked, so a scrape that
// refreshes holds up no other (two that find the cache stale both refresh, and the caches
// stored last win). The caches are replaced whole under a lock. The clients must outlive the
// server; the micro virtual machine client may be null.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/stats/clients.hpp"
#include "internal/stats/figures.hpp"

namespace kestovan::httpserver {
class Server;
}  // namespace kestovan::httpserver

namespace kestovan::stats {

class Server {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    int port = 0;
    std::chrono::nanoseconds cacheTTL{0};
    Clock now = std::chrono::steady_clock::now;  // tests pass their own
  };

  Server(std::shared_ptr<StatsDockerClient> dockerClient,
         std::shared_ptr<StatsIncusClient> incusClient, std::string version, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop; returns the listening or shutdown failure, if any.
  Result<> Start();
  // Asks Start to shut the server down (within 5 seconds) and return; later calls do nothing.
  void Stop();

  // The samples, from the cache while it is fresh (for the handler and tests).
  Result<std::vector<ContainerStats>> getStats();

 private:
  struct CachedStats {
    ContainerStats stats;
    nlohmann::json previousStats;  // the engine's whole sample, for the next CPU use
  };
  struct IncusCachedStats {
    ContainerStats stats;
    int64_t previousCPUNano = 0;
    std::chrono::steady_clock::time_point previousTime{};
  };

  Result<std::vector<ContainerStats>> fetchStats();
  Result<CachedStats> getContainerStats(const docker::ContainerSummary& container);
  // Samples the managed instances into `cache` (empty when they cannot be listed).
  std::vector<ContainerStats> fetchIncusStats(std::map<std::string, IncusCachedStats>& cache);

  const std::shared_ptr<StatsDockerClient> dockerClient_;
  const std::shared_ptr<StatsIncusClient> incusClient_;
  const std::string version_;
  const Options options_;

  std::shared_mutex cacheMutex_;
  std::map<std::string, CachedStats> cache_;            // guarded by cacheMutex_
  std::map<std::string, IncusCachedStats> incusCache_;  // guarded by cacheMutex_
  std::vector<ContainerStats> cachedSamples_;           // the containers', then the instances'
  std::chrono::steady_clock::time_point cacheTime_{};   // ditto; zero: never filled
  bool cacheFilled_ = false;                            // ditto

  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopRequested_ = false;  // guarded by stopMutex_
  // Set by Start. It outlives a shutdown that gave up waiting for a scrape, so that its thread
  // is joined only when this server goes.
  std::unique_ptr<httpserver::Server> http_;
};

}  // namespace kestovan::stats
