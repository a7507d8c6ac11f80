/*
 * Turns raw JSON samples and configuration values into CPU, memory and disk figures. The JSON
 * functions read fields through small helpers that give 0 for a missing or mistyped field, so an
 * incomplete record yields a lower or zero figure instead of an exception. CPU use comes from the
 * growth of a counter between two readings, which the caller must keep; nothing is stored here.
 */
#include "internal/stats/figures.hpp"

#include <cctype>
#include <charconv>
#include <string_view>

namespace kestovan::stats {
namespace {

using nlohmann::json;

// The unsigned counter at `pointer`, 0 when absent or not a number.
uint64_t Counter(const json& record, const json::json_pointer& pointer) {
  // The presence test must come first, because at() throws on a path that does not resolve.
  if (!record.is_object() || !record.contains(pointer)) return 0;
  const json& value = record.at(pointer);
  return value.is_number_unsigned() || value.is_number_integer() ? value.get<uint64_t>() : 0;
}

// Keeps the sign, so that callers can reject negative settings with a plain "> 0" test.
int64_t Signed(const json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

double OnlineCpus(const json& sample) {
  // An online count of 0 is treated like a missing one. The result is at least 1, so this factor
  // cannot turn real CPU use into 0.
  if (uint64_t online = Counter(sample, "/cpu_stats/online_cpus"_json_pointer); online > 0) {
    return static_cast<double>(online);
  }
  const json::json_pointer perCpu = "/cpu_stats/cpu_usage/percpu_usage"_json_pointer;
  if (sample.contains(perCpu) && sample.at(perCpu).is_array() && !sample.at(perCpu).empty()) {
    return static_cast<double>(sample.at(perCpu).size());
  }
  return 1;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char may hold; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

double calculateCPUUsage(const json& current, const json& previous) {
  // Without this test a null sample would read as counters of 0, and the result would be the
  // average since the counters began.
  if (previous.is_null()) return 0;
  const json::json_pointer total = "/cpu_stats/cpu_usage/total_usage"_json_pointer;
  const json::json_pointer system = "/cpu_stats/system_cpu_usage"_json_pointer;
  const uint64_t cpuNow = Counter(current, total), cpuBefore = Counter(previous, total);
  const uint64_t systemNow = Counter(current, system), systemBefore = Counter(previous, system);
  // The differences are unsigned and would wrap if a counter went back; an unchanged system
  // counter would divide by zero.
  if (cpuNow < cpuBefore || systemNow <= systemBefore) return 0;
  const double cpuDelta = static_cast<double>(cpuNow - cpuBefore);
  const double systemDelta = static_cast<double>(systemNow - systemBefore);
  // The container's share of host CPU time, scaled to cores: 200 of 1000 units on 4 CPUs is 0.2 *
  // 4 = 0.8.
  return cpuDelta / systemDelta * OnlineCpus(current);
}

double cpuLimitFromContainerConfig(const json& hostConfig) {
  if (int64_t nano = Signed(hostConfig, "NanoCpus"); nano > 0) return nano / 1e9;
  const int64_t quota = Signed(hostConfig, "CpuQuota"), period = Signed(hostConfig, "CpuPeriod");
  if (quota > 0 && period > 0) return static_cast<double>(quota) / static_cast<double>(period);
  return 0;
}

uint64_t calculateMemoryUsage(const json& sample) {
  const uint64_t usage = Counter(sample, "/memory_stats/usage"_json_pointer);
  const json::json_pointer cache = "/memory_stats/stats/cache"_json_pointer;
  const json::json_pointer inactive = "/memory_stats/stats/total_inactive_file"_json_pointer;
  // Presence decides, not value: a "cache" of 0 still keeps the inactive file figure from being
  // used.
  const uint64_t cached =
      sample.contains(cache) ? Counter(sample, cache) : Counter(sample, inactive);
  return cached < usage ? usage - cached : usage;
}

uint64_t calculateDiskUsage(const json& sample) {
  const json::json_pointer entries = "/blkio_stats/io_service_bytes_recursive"_json_pointer;
  if (!sample.contains(entries) || !sample.at(entries).is_array()) return 0;
  uint64_t sum = 0;
  for (const json& entry : sample.at(entries)) {
    // The const operator[] is undefined for a missing key, so contains must precede it.
    if (!entry.is_object() || !entry.contains("op") || !entry["op"].is_string()) continue;
    const std::string op = entry["op"].get<std::string>();
    if (EqualsIgnoringCase(op, "read") || EqualsIgnoringCase(op, "write")) {
      sum += Counter(entry, "/value"_json_pointer);
    }
  }
  return sum;
}

double cpuLimitFromIncusConfig(const std::string& limit) {
  double cores = 0;
  auto [end, error] = std::from_chars(limit.data(), limit.data() + limit.size(), cores);
  // The whole text must be consumed: "0-3" parses as 0 but stops at the dash, and is therefore
  // refused.
  if (error != std::errc() || end != limit.data() + limit.size()) return 0;
  return cores;
}

double incusCPUUsage(int64_t previousNano, int64_t currentNano, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0 || currentNano <= previousNano) return 0;
  return static_cast<double>(currentNano - previousNano) / static_cast<double>(elapsed.count());
}

}  // namespace kestovan::stats
