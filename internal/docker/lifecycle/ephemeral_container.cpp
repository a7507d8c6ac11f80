/*
 * Runs a container once and passes its standard output to the caller's scanner.
 * CreateEphemeralContainer prepares the network and image, creates and starts the container, then
 * relies on WaitForContainerExit for the exit code and on GetStdout for the output. The logs must
 * be read before the container is removed, since they go with it. Failures before that point
 * return early and leave the clean-up to the next run's forced remove.
 */
#include "internal/docker/lifecycle/ephemeral_container.hpp"

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/engine/stream.hpp"

namespace kestovan::docker {
namespace {

constexpr int kStopGraceSeconds = 10;
// Of standard error, the newest bytes kept; the log is read to its end whatever its length.
constexpr size_t kKeptErrorOutput = 1u << 20;

}  // namespace

// Bounds the engine's wait with a deadline of its own and tells an expired deadline apart from
// other failures, which are passed on unchanged.
Result<int64_t> WaitForContainerExit(DockerCLIInterface& engine, const std::string& containerId,
                                     std::chrono::milliseconds timeout) {
  auto [ctx, release] = Context::WithTimeout(Context::Background(), timeout);
  auto waited = engine.ContainerWait(ctx, containerId, "not-running");
  // Read before release(), so that it reflects the deadline and not the release of the context.
  const bool timedOut = ctx.Done() && ctx.Err()->Is(Context::DeadlineExceeded());
  release();
  // An exit code that did arrive wins, even if the deadline has passed in the meantime.
  if (waited) return waited->StatusCode;
  if (timedOut) {
    return Failf("timeout waiting for container {} to exit (timeout: {})", containerId,
                 text::FormatDuration(timeout));
  }
  return Fail(waited.error());
}

// `containerId` is used as the container's name, so a leftover of an earlier run has to be removed
// before the create or the names would clash. `mainContainerId` likewise serves as the network's
// name. Results of clean-up calls are ignored, since a leftover may not exist and the network may
// still be in use.
Result<> CreateEphemeralContainer(DockerCLIInterface& engine, ContainerOperations& containers,
                                  const std::string& containerId,
                                  const std::string& mainContainerId,
                                  const PullImageInfo& pullImageInfo,
                                  const ContainerConfig& containerConfig,
                                  const HostConfig& hostConfig, std::chrono::milliseconds timeout,
                                  ResultLineScanner& stdoutLines) {
  if (auto ensured = containers.EnsureContainerNetwork(mainContainerId); !ensured) {
    return Fail(ensured.error());
  }
  const Context background = Context::Background();
  (void)engine.ContainerRemove(background, containerId, {.Force = true});
  if (auto pulled = containers.PullImage(pullImageInfo, false); !pulled) {
    return Fail(pulled.error());
  }
  NetworkingConfig networking;
  networking.EndpointsConfig[mainContainerId] = EndpointSettings{};
  auto created =
      engine.ContainerCreate(background, containerConfig, hostConfig, networking, "", containerId);
  if (!created) return Fail(created.error());
  log::Printf("[EPHEMERAL] Starting container: {}", containerId);
  if (auto started = engine.ContainerStart(background, containerId, {}); !started) {
    return Fail(started.error());
  }
  auto exitCode = WaitForContainerExit(engine, containerId, timeout);
  if (!exitCode) {
    // Kept for inspection, but stopped: a run reported failed must not go on writing.
    (void)engine.ContainerStop(background, containerId, {.Timeout = kStopGraceSeconds});
    return Fail(exitCode.error());
  }
  if (*exitCode != 0) return Failf("container failed with exit code {}", *exitCode);
  if (auto stopped = engine.ContainerStop(background, containerId, {.Timeout = kStopGraceSeconds});
      !stopped) {
    return Fail(Wrap("failed to force stop container", stopped.error()));
  }
  // The result is held until container and network have been dealt with, so the clean-up runs
  // whether or not reading succeeded.
  auto read = GetStdout(engine, containerId, stdoutLines);
  (void)engine.ContainerRemove(background, containerId, {.Force = true});
  (void)engine.NetworkRemove(background, mainContainerId);
  return read;
}

// Streams both outputs through one collector: standard output goes straight on to `stdoutLines`,
// standard error is kept for the failure message. The exit code is judged only after the logs are
// read, so on a failure the scanner may already have been fed; just its Finish is left out.
Result<> GetStdout(DockerCLIInterface& engine, const std::string& containerId,
                   ResultLineScanner& stdoutLines) {
  const Context background = Context::Background();
  auto inspect = engine.ContainerInspect(background, containerId);
  if (!inspect) {
    log::Printf("[Docker] Failed to inspect container: {}", inspect.error());
    return Failf("failed to get container information");
  }
  // Values count from the first line of the whole output, so standard output is read as it
  // streams by rather than kept.
  OutputCollector collector(kKeptErrorOutput, Keep::kTail,
                            [&](std::string_view piece) { stdoutLines.Feed(piece); });
  // The callback only says whether Feed succeeded; the error itself comes out of
  // collector.Finish().
  auto read = engine.ContainerLogs(
      background, containerId, {.ShowStdout = true, .ShowStderr = true},
      [&](std::string_view piece) { return collector.Feed(piece).has_value(); });
  if (!read) {
    log::Printf("[Docker] Failed to get container logs: {}", read.error());
    return Failf("failed to get container logs");
  }
  auto output = collector.Finish();
  if (!output) {
    log::Printf("[Docker] Failed to demultiplex logs: {}", output.error());
    return Failf("failed to get container logs");
  }
  // A container without a state counts as exit code 0.
  const int exitCode = inspect->State ? inspect->State->ExitCode : 0;
  if (exitCode != 0) {
    if (!output->err.empty()) {
      return Failf("container failed with exit code {}: {}", exitCode, output->err);
    }
    return Failf("container failed with exit code {}", exitCode);
  }
  stdoutLines.Finish();
  return {};
}

}  // namespace kestovan::docker
