// internal/docker/engine/docker_cli.hpp
//
// DockerCLIInterface: the container engine operations the worker uses, and nothing more.
// EngineClient (engine_client.hpp) speaks them to a real engine; tests may put a fake in its
// place. Every operation takes the cancellation context first and returns the engine's error
// unchanged: its text is the daemon's own message ("No such container: x"), its HttpStatus()
// the answer's status (404), which is what callers decide on.
// Implementations are shared by every task of the process without a lock.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/docker/engine/engine_types.hpp"
#include "internal/docker/engine/stream.hpp"

namespace kestovan::docker {

class DockerCLIInterface {
 public:
  virtual ~DockerCLIInterface() = default;

  virtual Result<> Close() = 0;
  // `platform` is always empty here (the engine's own platform).
  virtual Result<ContainerCreateResponse> ContainerCreate(
      const Context& ctx, const ContainerConfig& config, const HostConfig& host_config,
      const NetworkingConfig& networking, const std::string& platform, const std::string& name) = 0;
  // Starts the exec and reads its output to the end, so the command never blocks on a full
  // pipe. Without a terminal the output is demultiplexed; each stream keeps its first MiB.
  virtual Result<DemultiplexedOutput> ContainerExecAttach(const Context& ctx,
                                                          const std::string& exec_id,
                                                          const ExecStartCheck& options) = 0;
  virtual Result<IDResponse> ContainerExecCreate(const Context& ctx, const std::string& container,
                                                 const ExecConfig& config) = 0;
  virtual Result<ExecInspect> ContainerExecInspect(const Context& ctx,
                                                   const std::string& exec_id) = 0;
  virtual Result<ContainerJSON> ContainerInspect(const Context& ctx,
                                                 const std::string& container) = 0;
  virtual Result<> ContainerKill(const Context& ctx, const std::string& container,
                                 const std::string& signal) = 0;
  virtual Result<std::vector<ContainerSummary>> ContainerList(
      const Context& ctx, const ContainerListOptions& options) = 0;
  // The log as it streams by: multiplexed frames unless the container has a terminal
  // (OutputCollector takes them apart). `on_body` gets it piece by piece, so a log of any
  // length costs no more memory than the reader keeps; returning false stops the read, and
  // the call then succeeds.
  virtual Result<> ContainerLogs(const Context& ctx, const std::string& container,
                                 const ContainerLogsOptions& options,
                                 const std::function<bool(std::string_view)>& on_body) = 0;
  virtual Result<> ContainerRemove(const Context& ctx, const std::string& container,
                                   const ContainerRemoveOptions& options) = 0;
  // Starting a running container is no error (the engine answers 304).
  virtual Result<> ContainerStart(const Context& ctx, const std::string& container,
                                  const ContainerStartOptions& options) = 0;
  // One statistics sample, as the engine's JSON.
  virtual Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx,
                                                       const std::string& container) = 0;
  virtual Result<> ContainerStop(const Context& ctx, const std::string& container,
                                 const ContainerStopOptions& options) = 0;
  // Blocks until the condition holds ("not-running", "next-exit", "removed") or ctx ends.
  virtual Result<ContainerWaitResponse> ContainerWait(const Context& ctx,
                                                      const std::string& container,
                                                      const std::string& condition) = 0;
  // Follows the event stream until `on_event` returns false or the engine ends the stream
  // (both a success), or until ctx ends or the stream fails (errors). Events reach `on_event`
  // on the calling thread, in order.
  virtual Result<> Events(const Context& ctx, const EventsOptions& options,
                          const std::function<bool(const EventMessage&)>& on_event) = 0;
  virtual Result<std::vector<ImageSummary>> ImageList(const Context& ctx,
                                                      const ImageListOptions& options) = 0;
  // Pulls `reference` and reads the progress stream to its end. A progress line carrying an
  // "error" member fails the pull with that message (the engine still answers 200 then).
  // `on_progress`, when given, sees every progress object.
  virtual Result<> ImagePull(
      const Context& ctx, const std::string& reference, const ImagePullOptions& options,
      const std::function<void(const nlohmann::json&)>& on_progress = nullptr) = 0;
  virtual Result<> ImageRemove(const Context& ctx, const std::string& image,
                               const ImageRemoveOptions& options) = 0;
  virtual Result<NetworkCreateResponse> NetworkCreate(const Context& ctx, const std::string& name,
                                                      const NetworkCreateOptions& options) = 0;
  virtual Result<std::vector<NetworkResource>> NetworkList(const Context& ctx,
                                                           const NetworkListOptions& options) = 0;
  virtual Result<> NetworkRemove(const Context& ctx, const std::string& network) = 0;
};

}  // namespace kestovan::docker
