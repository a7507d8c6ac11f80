#include "internal/docker/lifecycle/ephemeral_container.hpp"

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/engine/stream.hpp"

namespace kestovan::docker {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // with its line feed
constexpr int kStopGraceSeconds = 10;
// Of each output kind, the newest bytes kept; the log is read to its end whatever its length.
constexpr size_t kKeptOutput = 1u << 20;

}  // namespace

Result<int64_t> WaitForContainerExit(DockerCLIInterface& engine, const std::string& containerId,
                                     std::chrono::milliseconds timeout) {
  auto [ctx, release] = Context::WithTimeout(Context::Background(), timeout);
  auto waited = engine.ContainerWait(ctx, containerId, "not-running");
  const bool timedOut = ctx.Done() && ctx.Err()->Is(Context::DeadlineExceeded());
  release();
  if (waited) return waited->StatusCode;
  if (timedOut) {
    return Failf("timeout waiting for container {} to exit (timeout: {})", containerId,
                 text::FormatDuration(timeout));
  }
  return Fail(waited.error());
}

Result<std::string> CreateEphemeralContainer(
    DockerCLIInterface& engine, ContainerOperations& containers, const std::string& containerId,
    const std::string& mainContainerId, const PullImageInfo& pullImageInfo,
    const ContainerConfig& containerConfig, const HostConfig& hostConfig,
    std::chrono::milliseconds timeout) {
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
  auto output = GetStdout(engine, containerId);
  (void)engine.ContainerRemove(background, containerId, {.Force = true});
  (void)engine.NetworkRemove(background, mainContainerId);
  return output;
}

Result<std::string> GetStdout(DockerCLIInterface& engine, const std::string& containerId) {
  const Context background = Context::Background();
  auto inspect = engine.ContainerInspect(background, containerId);
  if (!inspect) {
    log::Printf("[Docker] Failed to inspect container: {}", inspect.error());
    return Failf("failed to get container information");
  }
  // A log of any length keeps its newest bytes: where the value and the error were printed.
  OutputCollector collector(kKeptOutput, Keep::kTail);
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
  const int exitCode = inspect->State ? inspect->State->ExitCode : 0;
  if (exitCode != 0) {
    if (!output->err.empty()) {
      return Failf("container failed with exit code {}: {}", exitCode, output->err);
    }
    return Failf("container failed with exit code {}", exitCode);
  }
  return std::move(output->out);
}

Result<std::string> GetValueFromStdout(std::string_view output, const RE2& re) {
  const bool hasGroup = re.NumberOfCapturingGroups() >= 1;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = output.size();
    if (end - start + (ended ? 1 : 0) > kMaxLine) {
      log::Print("[Docker] Error reading logs: a line is longer than 65536 bytes");
      return Failf("failed to get container logs");
    }
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string value;
    if (hasGroup && RE2::PartialMatch(line, re, &value)) return value;
    start = end + 1;
  }
  return Failf("value not found in container output");
}

}  // namespace kestovan::docker
