#include "internal/stats/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/stats/exposition.hpp"

namespace kestovan::stats {
namespace {

constexpr char kManagedFilter[] = "io.kestovan.managed=true";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kListeningPause = std::chrono::milliseconds(100);

std::string Label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

// A sample named `id` with the labels containers and instances share, read from the keys
// `prefix` + "service-uuid", ... (engine labels or instance configuration keys).
ContainerStats LabelledSample(const std::string& id,
                              const std::map<std::string, std::string>& labels,
                              const std::string& prefix) {
  ContainerStats sample;
  sample.ContainerID = id;
  sample.ServiceUUID = Label(labels, prefix + "service-uuid");
  sample.ResourceID = Label(labels, prefix + "resource-id");
  sample.EnvironmentUUID = Label(labels, prefix + "environment-uuid");
  sample.MainContainerID = Label(labels, prefix + "main-container-id");
  return sample;
}

}  // namespace

// The HTTP server and its serving task; `failure` and `ended` are guarded by the server's
// stopMutex_.
struct Server::Listener {
  httplib::Server http;
  std::thread thread;
  bool started = false;
  bool ended = false;
  std::optional<Error> failure;
};

Server::Server(std::shared_ptr<StatsDockerClient> dockerClient,
               std::shared_ptr<StatsIncusClient> incusClient, std::string version, Options options)
    : dockerClient_(std::move(dockerClient)),
      incusClient_(std::move(incusClient)),
      version_(std::move(version)),
      options_(std::move(options)) {}

Server::~Server() {
  Stop();
  if (listener_) {
    listener_->http.stop();
    if (listener_->thread.joinable()) listener_->thread.join();
  }
}

void Server::Stop() {
  std::lock_guard lock(stopMutex_);
  stopRequested_ = true;
  stopChanged_.notify_all();
}

Result<> Server::Start() {
  listener_ = std::make_unique<Listener>();
  Listener& listener = *listener_;
  const auto metricsHandler = [this](const httplib::Request&, httplib::Response& response) {
    auto samples = getStats();
    if (!samples) {
      log::Printf("[Stats] Error getting stats: {}", samples.error());
      response.status = 500;
      response.set_content(fmt::format("Error getting stats: {}\n", samples.error()),
                           "text/plain; charset=utf-8");
      return;
    }
    response.status = 200;
    response.set_content(RenderMetrics(version_, *samples), kContentType);
  };
  listener.http.Get("/metrics", metricsHandler);
  listener.http.Post("/metrics", metricsHandler);
  listener.http.Put("/metrics", metricsHandler);
  listener.http.Patch("/metrics", metricsHandler);
  listener.http.Delete("/metrics", metricsHandler);
  listener.http.Options("/metrics", metricsHandler);
  // Only SO_REUSEADDR (the library's default adds SO_REUSEPORT, with which a second worker on
  // the port would silently share the scrapes): a taken port fails.
  listener.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive scrape connection must not hold the shutdown for long.
  listener.http.set_keep_alive_timeout(1);

  const std::string address = fmt::format(":{}", options_.port);
  log::Printf("[Stats] Starting stats server on {} - cache TTL: {}", address,
              text::FormatDuration(options_.cacheTTL));
  listener.thread = std::thread([this, &listener] {
    {
      std::lock_guard lock(stopMutex_);
      listener.started = true;
    }
    stopChanged_.notify_all();
    std::optional<Error> failure;
    if (!listener.http.bind_to_port("0.0.0.0", options_.port)) {
      failure = Errorf("listen tcp :{}: {}", options_.port, std::strerror(errno));
    } else if (!listener.http.listen_after_bind()) {
      std::lock_guard lock(stopMutex_);
      if (!stopRequested_) failure = Error("the stats server stopped serving");
    }
    std::lock_guard lock(stopMutex_);
    listener.failure = std::move(failure);
    listener.ended = true;
    stopChanged_.notify_all();
  });
  {
    std::unique_lock lock(stopMutex_);
    stopChanged_.wait(lock, [&] { return listener.started; });
  }
  std::this_thread::sleep_for(kListeningPause);
  log::Printf("[Stats] Stats server listening on {}", address);

  std::unique_lock lock(stopMutex_);
  stopChanged_.wait(lock, [&] { return listener.failure.has_value() || stopRequested_; });
  if (listener.failure) return Fail(*listener.failure);
  lock.unlock();
  log::Print("[Stats] Stopping stats server");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  // stop() does nothing to a server that has not begun listening yet, which takes
  // microseconds after the bind.
  while (!listener.http.is_running() && std::chrono::steady_clock::now() < deadline) {
    lock.lock();
    const bool ended = listener.ended;
    lock.unlock();
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener.http.stop();
  lock.lock();
  if (!stopChanged_.wait_until(lock, deadline, [&] { return listener.ended; })) {
    log::Print("[Stats] Error shutting down stats server: context deadline exceeded");
    return Failf("context deadline exceeded");
  }
  lock.unlock();
  listener.thread.join();
  log::Print("[Stats] Stats server stopped");
  return {};
}

Result<std::vector<ContainerStats>> Server::getStats() {
  {
    std::shared_lock lock(cacheMutex_);
    if (cacheFilled_ && options_.now() - cacheTime_ < options_.cacheTTL) return cachedSamples_;
  }
  return fetchStats();
}

Result<std::vector<ContainerStats>> Server::fetchStats() {
  const Context ctx = Context::Background();
  auto containers = dockerClient_->ContainerList(
      ctx, docker::ContainerListOptions{.Filters = {{"label", {kManagedFilter}}}});
  if (!containers) return Fail(Wrap("failed to list containers", containers.error()));

  std::vector<ContainerStats> samples;
  std::map<std::string, CachedStats> cache;
  for (const docker::ContainerSummary& container : *containers) {
    auto sampled = getContainerStats(container);
    if (!sampled) {
      log::Printf("[Stats] Failed to get stats for container {}: {}", container.ID,
                  sampled.error());
      continue;
    }
    samples.push_back(sampled->stats);
    cache[container.ID] = std::move(*sampled);
  }
  std::map<std::string, IncusCachedStats> incusCache;
  if (incusClient_) {
    for (ContainerStats& sample : fetchIncusStats(incusCache)) samples.push_back(std::move(sample));
  }

  std::unique_lock lock(cacheMutex_);
  cache_ = std::move(cache);
  incusCache_ = std::move(incusCache);
  cachedSamples_ = samples;
  cacheTime_ = options_.now();
  cacheFilled_ = true;
  return samples;
}

Result<Server::CachedStats> Server::getContainerStats(const docker::ContainerSummary& container) {
  const Context ctx = Context::Background();
  auto sample = dockerClient_->ContainerStatsOneShot(ctx, container.ID);
  if (!sample) return Fail(Wrap("failed to get container stats", sample.error()));
  nlohmann::json previous;
  {
    std::shared_lock lock(cacheMutex_);
    if (auto it = cache_.find(container.ID); it != cache_.end())
      previous = it->second.previousStats;
  }
  auto inspected = dockerClient_->ContainerInspect(ctx, container.ID);
  if (!inspected) return Fail(Wrap("failed to inspect container", inspected.error()));

  ContainerStats stats = LabelledSample(container.ID, container.Labels, "io.kestovan.");
  stats.SideTaskName = Label(container.Labels, "io.kestovan.side-task-name");
  stats.CPUUsageCores = calculateCPUUsage(*sample, previous);
  const nlohmann::json raw = inspected->Raw();
  stats.CPULimitCores = cpuLimitFromContainerConfig(
      raw.is_object() && raw.contains("HostConfig") ? raw["HostConfig"] : nlohmann::json());
  stats.MemoryUsageBytes = calculateMemoryUsage(*sample);
  const auto limit = "/memory_stats/limit"_json_pointer;
  if (sample->contains(limit) && sample->at(limit).is_number_unsigned()) {
    stats.MemoryLimitBytes = sample->at(limit).get<uint64_t>();
  }
  stats.DiskUsageBytes = calculateDiskUsage(*sample);
  return CachedStats{.stats = std::move(stats), .previousStats = std::move(*sample)};
}

std::vector<ContainerStats> Server::fetchIncusStats(
    std::map<std::string, IncusCachedStats>& cache) {
  auto instances = incusClient_->GetIncusInstances();
  if (!instances) {
    log::Printf("[Stats] Failed to list Incus instances: {}", instances.error());
    return {};
  }
  const auto now = options_.now();
  std::vector<ContainerStats> samples;
  for (const IncusInstance& instance : *instances) {
    const auto& config = instance.Config;
    if (Label(config, "user.kestovan.managed") != "true") continue;
    auto state = incusClient_->GetIncusInstanceState(instance.Name);
    if (!state) {
      log::Printf("[Stats] Failed to get Incus state for {}: {}", instance.Name, state.error());
      continue;
    }
    ContainerStats stats = LabelledSample(instance.Name, config, "user.kestovan.");
    stats.InstancePoolUUID = Label(config, "user.kestovan.instance-pool-uuid");
    stats.InstanceUUID = Label(config, "user.kestovan.instance-uuid");
    {
      std::shared_lock lock(cacheMutex_);
      if (auto it = incusCache_.find(instance.Name); it != incusCache_.end()) {
        stats.CPUUsageCores = incusCPUUsage(it->second.previousCPUNano, state->CPUUsageNano,
                                            now - it->second.previousTime);
      }
    }
    stats.CPULimitCores = cpuLimitFromIncusConfig(Label(config, "limits.cpu"));
    stats.MemoryUsageBytes = static_cast<uint64_t>(std::max<int64_t>(state->MemoryUsage, 0));
    stats.MemoryLimitBytes = static_cast<uint64_t>(std::max<int64_t>(state->MemoryTotal, 0));
    samples.push_back(stats);
    cache[instance.Name] = IncusCachedStats{
        .stats = std::move(stats), .previousCPUNano = state->CPUUsageNano, .previousTime = now};
  }
  return samples;
}

}  // namespace kestovan::stats
