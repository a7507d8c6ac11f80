// internal/docker/container/names.hpp
//
// The grammar of the platform's container names and the labels the worker puts on the
// containers it creates.
//   replica (main)  "<hex8>-<middle>-<hex8>", as the orchestrator names it
//   side task       "<main>-side-task-<task>" (the mesh sidecar's task is "envoy-proxy")
//   git task        "<main>-side-task-git-<volume>-<replica uuid>"
// A name's main container and side-task name are found from the name alone. These functions
// only take names apart; a name that becomes a path component still goes through
// metadata::CheckPathComponent. Pure; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestovan::docker {

// The main container of `containerId`: the first three parts of a side-task name
// "^([a-f0-9]{8})-([a-z0-9-]+)-([a-f0-9]{8})-side-task-([a-zA-Z0-9-]+)$" (greedy, leftmost
// first), otherwise the name itself.
std::string getMainFromSideTaskContainerId(std::string_view containerId);

// What follows "-side-task-" when the name holds it exactly once, otherwise "".
std::string getSideTaskNameFromContainerId(std::string_view containerId);

// The last "-" part of a name of three parts or more, otherwise the whole name.
std::string replicaUuidFromContainerId(std::string_view containerId);

// "<replica>-side-task-git-<volume>-<replica uuid>".
std::string gitSideTaskContainerId(std::string_view replicaContainerId,
                                   std::string_view volumeName);

inline constexpr char kLabelServiceUuid[] = "io.kestovan.service-uuid";
inline constexpr char kLabelResourceId[] = "io.kestovan.resource-id";
inline constexpr char kLabelEnvironmentUuid[] = "io.kestovan.environment-uuid";
inline constexpr char kLabelMainContainerId[] = "io.kestovan.main-container-id";
inline constexpr char kLabelManaged[] = "io.kestovan.managed";
inline constexpr char kLabelAggregateLogs[] = "io.kestovan.aggregate-logs";
inline constexpr char kLabelSideTaskName[] = "io.kestovan.side-task-name";

// What the labels of a created container are made of.
struct LabelValues {
  std::string ServiceUuid;
  std::string ServiceId;
  std::string EnvironmentUuid;
  std::string ContainerId;  // the container's own name
  bool Managed = false;
  bool AggregateLogs = false;
};

// The label set of a created container: the six labels always, and the side-task name when
// the container's name has one.
std::map<std::string, std::string> ContainerLabels(const LabelValues& values);

}  // namespace kestovan::docker
