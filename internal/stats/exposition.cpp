/*
 * Builds the body of a metrics response as one string: fixed gauges, the optional version, then
 * either a remark that there is no sample or five lines per sample. RenderMetrics gets each
 * sample's label list from Labels, and every string supplied by the caller passes through
 * EscapeLabelValue, which relies on Utf8SequenceLength to step through it. No state is kept
 * between calls.
 */
#include "internal/stats/exposition.hpp"

#include <fmt/format.h>

namespace kestovan::stats {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that starts `text`, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text) {
  // `text` must not be empty, as byte 0 is read before any length check. The cast matters where
  // char is signed: 0xC3 would otherwise compare as a negative number and pass for ASCII.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end in
  // the last branch, as do stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // A smaller second byte would encode a code point below U+10000, which has a shorter form.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that byte(1) is never read past the end: "\xE2\x82" has 2 of its
  // 3 bytes and gives 0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string Labels(const ContainerStats& sample) {
  const std::pair<const char*, const std::string*> labels[] = {
      {"service_uuid", &sample.ServiceUUID},
      {"resource_id", &sample.ResourceID},
      {"environment_uuid", &sample.EnvironmentUUID},
      {"main_container_id", &sample.MainContainerID},
      {"side_task_name", &sample.SideTaskName},
      {"instance_pool_uuid", &sample.InstancePoolUUID},
      {"instance_uuid", &sample.InstanceUUID},
  };
  std::string out;
  for (const auto& [name, value] : labels) {
    // Empty values are still written, as name="", so all samples carry the same seven labels in
    // the same order.
    if (!out.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", name, EscapeLabelValue(*value));
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  // Only a starting size: an escape adds a byte and a replacement turns one byte into three.
  out.reserve(value.size());
  while (!value.empty()) {
    const size_t length = Utf8SequenceLength(value);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is dropped, so a valid character right after a bad byte survives.
      value.remove_prefix(1);
      continue;
    }
    // The first byte is enough to decide: in a valid longer sequence it is at least 0xC2 and
    // cannot equal one of these ASCII characters.
    switch (value[0]) {
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
  return out;
}

std::string RenderMetrics(const std::string& version, const std::vector<ContainerStats>& samples) {
  std::string out =
      "# HELP container_stats_exporter Container stats exporter\n"
      "# TYPE container_stats_exporter gauge\n"
      "container_stats_exporter{status=\"active\"} 1\n"
      "# HELP worker_up Indicates if the worker is running (1) or not (0)\n"
      "# TYPE worker_up gauge\n"
      "worker_up 1\n";
  if (!version.empty()) {
    // Doubled braces are how fmt prints a single literal brace.
    out += fmt::format(
        "# HELP worker_version Worker version\n"
        "# TYPE worker_version gauge\n"
        "worker_version{{version=\"{}\"}} 1\n",
        EscapeLabelValue(version));
  }
  if (samples.empty()) {
    out += "# No containers with label io.kestovan.managed=true found\n";
    return out;
  }
  // fmt writes numbers the same in every locale, as the format needs.
  for (const ContainerStats& sample : samples) {
    // Rendered once and reused, so the five series of a sample have identical labels.
    const std::string labels = Labels(sample);
    // Of the three braces on each side, two print a literal brace and the inner one is the
    // placeholder. Cores are rounded to two decimals, 0.126 to 0.13, while byte figures below are
    // printed in full.
    out += fmt::format("container_cpu_usage_cores{{{}}} {:.2f}\n", labels, sample.CPUUsageCores);
    out += fmt::format("container_cpu_limit_cores{{{}}} {:.2f}\n", labels, sample.CPULimitCores);
    out += fmt::format("container_memory_usage_bytes{{{}}} {}\n", labels, sample.MemoryUsageBytes);
    out += fmt::format("container_memory_limit_bytes{{{}}} {}\n", labels, sample.MemoryLimitBytes);
    out += fmt::format("container_disk_usage_bytes{{{}}} {}\n", labels, sample.DiskUsageBytes);
  }
  return out;
}

}  // namespace kestovan::stats
