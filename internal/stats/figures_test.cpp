/*
 * Checks the figure functions with literal JSON records and counter readings, without an engine.
 * Most tests are tables whose case name is printed on failure. The cases concentrate on the
 * fallbacks between fields and on input that must give 0 or leave a value unreduced.
 */
#include "internal/stats/figures.hpp"

#include <gtest/gtest.h>

namespace kestovan::stats {
namespace {

using nlohmann::json;

// Builds the smallest sample the CPU calculation reads; `extra` adds or overrides keys directly
// under "cpu_stats".
json CpuSample(uint64_t total, uint64_t system, json extra = json::object()) {
  json sample = {
      {"cpu_stats", {{"cpu_usage", {{"total_usage", total}}}, {"system_cpu_usage", system}}}};
  // update replaces a nested object whole, so a case that passes its own "cpu_usage" has to repeat
  // "total_usage".
  sample["cpu_stats"].update(extra);
  return sample;
}

TEST(CpuUsage, AgainstThePreviousSample) {
  struct Case {
    const char* name;
    json current;
    json previous;
    double cores;
  };
  // The ordinary cases share a container delta of 200 and a system delta of 1000, a ratio of 0.2.
  // Only the CPU count differs: 4 gives 0.8, a list of two gives 0.4, and the default of 1 gives
  // 0.2.
  const Case cases[] = {
      {"no previous sample", CpuSample(500, 1000, {{"online_cpus", 4}}), nullptr, 0},
      {"online cpus", CpuSample(300, 2000, {{"online_cpus", 4}}), CpuSample(100, 1000), 0.8},
      {"per-cpu list when online is 0",
       CpuSample(
           300, 2000,
           {{"online_cpus", 0}, {"cpu_usage", {{"total_usage", 300}, {"percpu_usage", {1, 2}}}}}),
       CpuSample(100, 1000), 0.4},
      {"one cpu when nothing says", CpuSample(300, 2000), CpuSample(100, 1000), 0.2},
      {"system counter still", CpuSample(300, 1000, {{"online_cpus", 2}}), CpuSample(100, 1000), 0},
      // Restarted under the same id: the container's counter starts again from 0.
      {"container counter went back", CpuSample(50, 2000, {{"online_cpus", 2}}),
       CpuSample(900000, 1000), 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(calculateCPUUsage(c.current, c.previous), c.cores) << c.name;
  }
}

TEST(CpuLimit, FromTheHostConfiguration) {
  EXPECT_DOUBLE_EQ(cpuLimitFromContainerConfig({{"NanoCpus", 1500000000}}), 1.5);
  // A NanoCpus of 0 counts as unset, so 50000 / 100000 decides.
  EXPECT_DOUBLE_EQ(
      cpuLimitFromContainerConfig({{"NanoCpus", 0}, {"CpuQuota", 50000}, {"CpuPeriod", 100000}}),
      0.5);
  // A zero period must give 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(cpuLimitFromContainerConfig({{"CpuQuota", 50000}, {"CpuPeriod", 0}}), 0);
  EXPECT_DOUBLE_EQ(cpuLimitFromContainerConfig(json()), 0);
}

TEST(MemoryUsage, LessTheCacheWhenSmaller) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    json stats;
    uint64_t usage;
  };
  // Usage is 100 MiB throughout. With 200 MiB of inactive file the subtraction would wrap, so
  // usage stays whole; where both fields exist, only the 30 MiB of "cache" is taken off.
  const Case cases[] = {
      {"cache subtracted", {{"cache", 30 * MiB}}, 70 * MiB},
      {"inactive file larger than usage", {{"total_inactive_file", 200 * MiB}}, 100 * MiB},
      {"inactive file subtracted", {{"total_inactive_file", 10 * MiB}}, 90 * MiB},
      {"cache first", {{"cache", 30 * MiB}, {"total_inactive_file", 10 * MiB}}, 70 * MiB},
      {"nothing cached", json::object(), 100 * MiB},
  };
  for (const Case& c : cases) {
    json sample = {{"memory_stats", {{"usage", 100 * MiB}, {"stats", c.stats}}}};
    EXPECT_EQ(calculateMemoryUsage(sample), c.usage) << c.name;
  }
}

TEST(DiskUsage, ReadAndWrittenBytesOfBothCgroupVersions) {
  struct Case {
    const char* name;
    json entries;
    uint64_t bytes;
  };
  // Counting "Sync" and "Total" as well would give 247 in the first case. The null entry list is
  // not an array and gives 0.
  const Case cases[] = {
      {"cgroup v1",
       json::array({{{"op", "Read"}, {"value", 100}},
                    {{"op", "Write"}, {"value", 20}},
                    {{"op", "Sync"}, {"value", 7}},
                    {{"op", "Total"}, {"value", 120}}}),
       120},
      {"cgroup v2 lower case",
       json::array({{{"op", "read"}, {"value", 4096}}, {{"op", "write"}, {"value", 8192}}}), 12288},
      {"no entries", nullptr, 0},
  };
  for (const Case& c : cases) {
    json sample = {{"blkio_stats", {{"io_service_bytes_recursive", c.entries}}}};
    EXPECT_EQ(calculateDiskUsage(sample), c.bytes) << c.name;
  }
}

TEST(MicrovmFigures, LimitAndUsage) {
  EXPECT_DOUBLE_EQ(cpuLimitFromIncusConfig("2"), 2);
  EXPECT_DOUBLE_EQ(cpuLimitFromIncusConfig("0-3"), 0);
  EXPECT_DOUBLE_EQ(cpuLimitFromIncusConfig(""), 0);
  using std::chrono::seconds;
  // 3 seconds of CPU time within 2 seconds of clock time is 1.5 cores; the next two lines cover a
  // counter that went back and no elapsed time.
  EXPECT_DOUBLE_EQ(incusCPUUsage(1'000'000'000, 4'000'000'000, seconds(2)), 1.5);
  EXPECT_DOUBLE_EQ(incusCPUUsage(4'000'000'000, 1'000'000'000, seconds(2)), 0);
  EXPECT_DOUBLE_EQ(incusCPUUsage(0, 1'000'000'000, seconds(0)), 0);
}

}  // namespace
}  // namespace kestovan::stats
