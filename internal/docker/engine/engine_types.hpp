// internal/docker/engine/engine_types.hpp
//
// The container engine's records as the worker uses them: what it sends to create containers,
// execs and networks, and what it reads back from inspections, lists and streams. Field names
// are the engine API's own. Only the fields the worker sets or reads are typed; an inspection
// also keeps the whole answer (`Raw()`), so a test or a later reader can look at anything else
// (HostConfig.NanoCpus, Mounts, ...) without a new field here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestovan::docker {

// Filter arguments of lists and events: {"label": ["a=b"], "type": ["container"]}.
using Filters = std::map<std::string, std::vector<std::string>>;

// --- container creation -------------------------------------------------------------------

struct ContainerConfig {
  std::string Image{};
  std::string Hostname{};  // empty: the engine's default
  std::map<std::string, std::string> Labels{};
  std::vector<std::string> Env{};                 // NAME=value, in order
  std::optional<std::vector<std::string>> Cmd{};  // absent: the image's default command
  std::set<std::string> ExposedPorts{};           // "80/tcp"
};

struct RestartPolicy {
  std::string Name{};  // "unless-stopped", "on-failure", ...
  int MaximumRetryCount = 0;
};

struct Mount {
  std::string Type = "bind";
  std::string Source{};
  std::string Target{};
};

struct DeviceRequest {
  std::string Driver{};
  int Count = 0;  // -1: all devices
  std::vector<std::vector<std::string>> Capabilities{};
};

struct PortBinding {
  std::string HostIp{};
  std::string HostPort{};
};

struct HostConfig {
  std::optional<docker::RestartPolicy> RestartPolicy{};
  std::string PidMode{};
  std::string NetworkMode{};
  int64_t NanoCpus = 0;
  int64_t Memory = 0;
  std::vector<Mount> Mounts{};
  std::vector<DeviceRequest> DeviceRequests{};
  std::map<std::string, std::vector<PortBinding>> PortBindings{};  // "80/tcp" -> bindings
};

struct EndpointSettings {};

struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig{};  // network name -> endpoint
};

struct ContainerCreateResponse {
  std::string ID{};
  std::vector<std::string> Warnings{};
};

// --- containers: options and answers -------------------------------------------------------

struct ContainerListOptions {
  bool All = false;
  docker::Filters Filters{};
};

struct ContainerRemoveOptions {
  bool RemoveVolumes = false;
  bool RemoveLinks = false;
  bool Force = false;
};

struct ContainerStopOptions {
  std::optional<int> Timeout{};  // seconds; absent: the engine's default grace period
  std::string Signal{};          // empty: the container's stop signal
};

struct ContainerStartOptions {};

struct ContainerLogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  std::string Tail{};  // empty: everything
};

struct ContainerState {
  std::string Status{};  // "running", "exited", ...
  bool Running = false;
  bool OOMKilled = false;
  int ExitCode = 0;
  std::string Error{};
  std::string StartedAt{};
  std::string FinishedAt{};
};

struct EndpointInfo {
  std::string NetworkID{};
  std::string IPAddress{};
  std::vector<std::string> Aliases{};
};

// GET /containers/{id}/json.
struct ContainerJSON {
  std::string ID{};
  std::string Name{};   // with the engine's leading "/"
  std::string Image{};  // the image id
  std::optional<ContainerState> State{};
  std::map<std::string, std::string> Labels{};     // of Config
  std::map<std::string, EndpointInfo> Networks{};  // of NetworkSettings
  // The inspection as the engine sent it. Most callers read only the fields above, so it is
  // kept as text and Raw() parses it (whole, at each call); null when it is not JSON.
  std::string RawText{};
  nlohmann::json Raw() const;
};

// An element of GET /containers/json.
struct ContainerSummary {
  std::string ID{};
  std::vector<std::string> Names{};  // each with a leading "/"
  std::string Image{};
  std::string ImageID{};
  std::map<std::string, std::string> Labels{};
  std::string State{};
  std::string Status{};
};

// POST /containers/{id}/wait.
struct ContainerWaitResponse {
  int64_t StatusCode = 0;
  std::string Error{};  // the engine's Error.Message, empty when none
};

// --- exec ---------------------------------------------------------------------------------

struct ExecConfig {
  std::vector<std::string> Cmd{};
  std::vector<std::string> Env{};
  std::string User{};
  std::string WorkingDir{};
  bool AttachStdout = true;
  bool AttachStderr = true;
  bool Tty = false;
};

struct ExecStartCheck {
  bool Detach = false;
  bool Tty = false;
};

struct IDResponse {
  std::string ID{};
};

struct ExecInspect {
  std::string ExecID{};
  std::string ContainerID{};
  bool Running = false;
  int ExitCode = 0;
  int Pid = 0;
};

// --- events -------------------------------------------------------------------------------

struct EventActor {
  std::string ID{};
  std::map<std::string, std::string> Attributes{};  // name, exitCode, the labels, ...
};

struct EventMessage {
  std::string Type{};
  std::string Action{};
  std::string Status{};
  std::string ID{};
  std::string From{};
  EventActor Actor{};
  int64_t Time = 0;
  int64_t TimeNano = 0;
};

struct EventsOptions {
  docker::Filters Filters{};
  std::string Since{};  // engine time stamp (seconds, "1700000000.000000000"), empty: now
};

// --- images -------------------------------------------------------------------------------

struct ImageListOptions {
  bool All = false;
  docker::Filters Filters{};
};

struct ImageSummary {
  std::string ID{};
  std::vector<std::string> RepoTags{};
  std::vector<std::string> RepoDigests{};
};

struct ImagePullOptions {
  // URL-safe Base64 of the credential record, sent as X-Registry-Auth; empty: none.
  std::string RegistryAuth{};
};

struct ImageRemoveOptions {
  bool Force = false;
  bool PruneChildren = false;
};

// --- networks -----------------------------------------------------------------------------

struct NetworkCreateOptions {
  bool CheckDuplicate = false;
  std::string Driver{};  // empty: the engine's default
  std::map<std::string, std::string> Labels{};
};

struct NetworkCreateResponse {
  std::string ID{};
  std::string Warning{};
};

struct NetworkListOptions {
  docker::Filters Filters{};
};

struct NetworkResource {
  std::string Name{};
  std::string ID{};
  std::string Driver{};
  std::map<std::string, std::string> Labels{};
};

}  // namespace kestovan::docker
