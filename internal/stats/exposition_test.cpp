/*
 * Checks the escaping of label values case by case and the rendered body as exact text, so a
 * changed line, order or number format shows up at once.
 */
#include "internal/stats/exposition.hpp"

#include <gtest/gtest.h>

namespace kestovan::stats {
namespace {

TEST(EscapeLabelValue, AsTheFormatRequires) {
  // Covers plain text, the three escapes, a valid two-byte character and two kinds of invalid
  // bytes. The "bad" literals are split because a hex escape takes every hex digit that follows,
  // and the "b" of "byte" is one. The cut sequence has two bytes of three, and each becomes its
  // own U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-1", "plain-1"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [value, escaped] : cases) EXPECT_EQ(EscapeLabelValue(value), escaped) << value;
}

// The start of every body whatever the arguments, shared by both tests below; it ends with a line
// feed, so the expected rest is simply appended.
const char kWorkerLines[] =
    "# HELP container_stats_exporter Container stats exporter\n"
    "# TYPE container_stats_exporter gauge\n"
    "container_stats_exporter{status=\"active\"} 1\n"
    "# HELP worker_up Indicates if the worker is running (1) or not (0)\n"
    "# TYPE worker_up gauge\n"
    "worker_up 1\n";

// Without a version the worker_version lines, HELP and TYPE included, must be missing, and the
// remark follows the fixed gauges directly.
TEST(RenderMetrics, NoSampleAndNoVersion) {
  EXPECT_EQ(
      RenderMetrics("", {}),
      std::string(kWorkerLines) + "# No containers with label io.kestovan.managed=true found\n");
}

TEST(RenderMetrics, VersionAndFiveSeriesPerSample) {
  // The values are picked for their printed form: 0.126 rounds to 0.13, 1.5 is padded to 1.50, and
  // the largest 64-bit unsigned number must appear digit by digit, without sign or exponent.
  ContainerStats sample{.ContainerID = "not-a-label",
                        .ServiceUUID = "s",
                        .ResourceID = "r\"1",
                        .EnvironmentUUID = "e",
                        .MainContainerID = "m",
                        .SideTaskName = "",
                        .InstancePoolUUID = "",
                        .InstanceUUID = "i",
                        .CPUUsageCores = 0.126,
                        .CPULimitCores = 1.5,
                        .MemoryUsageBytes = 73400320,
                        .MemoryLimitBytes = 18446744073709551615ull,
                        .DiskUsageBytes = 0};
  // The quote in the resource id arrives escaped, and the two empty labels are still present.
  const std::string labels =
      "{service_uuid=\"s\",resource_id=\"r\\\"1\",environment_uuid=\"e\",main_container_id=\"m\","
      "side_task_name=\"\",instance_pool_uuid=\"\",instance_uuid=\"i\"}";
  // The same sample is passed twice and must give its five lines twice, with neither merged nor
  // dropped. The container id appears nowhere in the expected text.
  EXPECT_EQ(RenderMetrics("1.2.\"3\"", {sample, sample}),
            std::string(kWorkerLines) +
                "# HELP worker_version Worker version\n"
                "# TYPE worker_version gauge\n"
                "worker_version{version=\"1.2.\\\"3\\\"\"} 1\n" +
                "container_cpu_usage_cores" + labels + " 0.13\n" + "container_cpu_limit_cores" +
                labels + " 1.50\n" + "container_memory_usage_bytes" + labels + " 73400320\n" +
                "container_memory_limit_bytes" + labels + " 18446744073709551615\n" +
                "container_disk_usage_bytes" + labels + " 0\n" + "container_cpu_usage_cores" +
                labels + " 0.13\n" + "container_cpu_limit_cores" + labels + " 1.50\n" +
                "container_memory_usage_bytes" + labels + " 73400320\n" +
                "container_memory_limit_bytes" + labels + " 18446744073709551615\n" +
                "container_disk_usage_bytes" + labels + " 0\n");
}

}  // namespace
}  // namespace kestovan::stats
