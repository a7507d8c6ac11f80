// internal/stats/figures.hpp
//
// The figures of one sample of the statistics exporter, and how each is computed from what the
// container engine and the micro virtual machine manager report: CPU use against the worker's
// own previous sample, the CPU limit of the host configuration, memory less its cache, and the
// bytes read and written. Pure functions of JSON records; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::stats {

// One sample as the endpoint writes it; a container's or a micro virtual machine's.
struct ContainerStats {
  std::string ContainerID;  // a container id, or an instance name
  std::string ServiceUUID;
  std::string ResourceID;
  std::string EnvironmentUUID;
  std::string MainContainerID;
  std::string SideTaskName;
  std::string InstancePoolUUID;
  std::string InstanceUUID;
  double CPUUsageCores = 0;
  double CPULimitCores = 0;
  uint64_t MemoryUsageBytes = 0;
  uint64_t MemoryLimitBytes = 0;
  uint64_t DiskUsageBytes = 0;
};

// Cores in use between two engine samples of one container (`previous` null: no sample yet,
// 0). A counter that went back (the container restarted under the same id) gives 0.
double calculateCPUUsage(const nlohmann::json& current, const nlohmann::json& previous);

// Cores allowed by an inspected host configuration: NanoCpus, else quota / period, else 0.
double cpuLimitFromContainerConfig(const nlohmann::json& hostConfig);

// memory_stats.usage less "cache" (else "total_inactive_file") when that is smaller.
uint64_t calculateMemoryUsage(const nlohmann::json& sample);

// The bytes read and written (blkio operations "Read" and "Write", in any case; cgroup v2
// engines write them in lower case, v1 adds a "Total" that is not counted).
uint64_t calculateDiskUsage(const nlohmann::json& sample);

// A micro virtual machine's "limits.cpu" as cores; 0 when empty or not a number ("0-3").
double cpuLimitFromIncusConfig(const std::string& limit);

// Cores in use from two readings of an instance's CPU counter (nanoseconds) `elapsed` apart;
// 0 when no time passed or the counter did not grow.
double incusCPUUsage(int64_t previousNano, int64_t currentNano, std::chrono::nanoseconds elapsed);

}  // namespace kestovan::stats
