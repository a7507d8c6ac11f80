// internal/stats/clients.hpp
//
// What the statistics server needs of the container engine and of the micro virtual machine
// manager, declared here as this module's own interfaces. EngineStatsClient speaks the first
// over the worker's engine client; the instance role's micro virtual machine manager speaks the
// second (a host without one gives the exporter none). Implementations are shared by every
// scrape and must allow concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/docker/engine/docker_cli.hpp"

namespace kestovan::stats {

class StatsDockerClient {
 public:
  virtual ~StatsDockerClient() = default;
  virtual Result<docker::ContainerJSON> ContainerInspect(const Context& ctx,
                                                         const std::string& container) = 0;
  virtual Result<std::vector<docker::ContainerSummary>> ContainerList(
      const Context& ctx, const docker::ContainerListOptions& options) = 0;
  // One statistics sample, not streamed.
  virtual Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx,
                                                       const std::string& container) = 0;
};

// A micro virtual machine as listed, with its configuration keys.
struct IncusInstance {
  std::string Name;
  std::map<std::string, std::string> Config;
};

// The part of an instance's state the exporter reads.
struct IncusInstanceState {
  int64_t CPUUsageNano = 0;  // CPU time used since start
  int64_t MemoryUsage = 0;   // bytes
  int64_t MemoryTotal = 0;   // bytes
};

class StatsIncusClient {
 public:
  virtual ~StatsIncusClient() = default;
  virtual Result<std::vector<IncusInstance>> GetIncusInstances() = 0;
  virtual Result<IncusInstanceState> GetIncusInstanceState(const std::string& name) = 0;
};

// The engine operations through the worker's engine client, which must outlive it.
class EngineStatsClient final : public StatsDockerClient {
 public:
  explicit EngineStatsClient(docker::DockerCLIInterface& engine) : engine_(engine) {}
  Result<docker::ContainerJSON> ContainerInspect(const Context& ctx,
                                                 const std::string& container) override {
    return engine_.ContainerInspect(ctx, container);
  }
  Result<std::vector<docker::ContainerSummary>> ContainerList(
      const Context& ctx, const docker::ContainerListOptions& options) override {
    return engine_.ContainerList(ctx, options);
  }
  Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx,
                                               const std::string& container) override {
    return engine_.ContainerStatsOneShot(ctx, container);
  }

 private:
  docker::DockerCLIInterface& engine_;
};

}  // namespace kestovan::stats
