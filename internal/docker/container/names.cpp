/*
 * Takes container names apart by text alone and builds the label map from the parts.
 * ContainerLabels joins the two side-task lookups, which judge a name separately: the main
 * container comes from a strict pattern, the task name from a plain search for the separator. A
 * name can therefore satisfy one and not the other.
 */
#include "internal/docker/container/names.hpp"

#include <re2/re2.h>

#include "internal/base/text.hpp"

namespace kestovan::docker {

namespace {

// The pattern in getMainFromSideTaskContainerId and the literal in gitSideTaskContainerId spell
// this text out again, so a change here must be made there too.
constexpr std::string_view kSideTaskSeparator = "-side-task-";

}  // namespace

std::string getMainFromSideTaskContainerId(std::string_view containerId) {
  // Compiled once, on the first call; later calls share the const object.
  static const RE2 pattern("^([a-f0-9]{8})-([a-z0-9-]+)-([a-f0-9]{8})-side-task-([a-zA-Z0-9-]+)$");
  std::string first, middle, last;
  if (RE2::FullMatch(containerId, pattern, &first, &middle, &last)) {
    return first + "-" + middle + "-" + last;
  }
  return std::string(containerId);
}

std::string getSideTaskNameFromContainerId(std::string_view containerId) {
  auto at = containerId.find(kSideTaskSeparator);
  if (at == std::string_view::npos) return "";
  std::string_view rest = containerId.substr(at + kSideTaskSeparator.size());
  if (rest.find(kSideTaskSeparator) != std::string_view::npos) return "";
  return std::string(rest);
}

std::string replicaUuidFromContainerId(std::string_view containerId) {
  // Splits at the last dash: "nginx-1" has no dash before it and comes back whole, while "a-b-c"
  // gives "c".
  auto last = containerId.rfind('-');
  // Three parts or more means at least two separators.
  if (last == std::string_view::npos ||
      containerId.substr(0, last).find('-') == std::string_view::npos) {
    return std::string(containerId);
  }
  return std::string(containerId.substr(last + 1));
}

std::string gitSideTaskContainerId(std::string_view replicaContainerId,
                                   std::string_view volumeName) {
  return std::string(replicaContainerId) + "-side-task-git-" + std::string(volumeName) + "-" +
         replicaUuidFromContainerId(replicaContainerId);
}

std::map<std::string, std::string> ContainerLabels(const LabelValues& values) {
  std::map<std::string, std::string> labels = {
      {kLabelServiceUuid, values.ServiceUuid},
      {kLabelResourceId, values.ServiceId},
      {kLabelEnvironmentUuid, values.EnvironmentUuid},
      {kLabelMainContainerId, getMainFromSideTaskContainerId(values.ContainerId)},
      {kLabelManaged, std::string(text::FormatBool(values.Managed))},
      {kLabelAggregateLogs, std::string(text::FormatBool(values.AggregateLogs))},
  };
  std::string side_task = getSideTaskNameFromContainerId(values.ContainerId);
  // The key is left out, not set to an empty value, when there is no task name.
  if (!side_task.empty()) labels[kLabelSideTaskName] = side_task;
  return labels;
}

}  // namespace kestovan::docker
