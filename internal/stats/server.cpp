/*
 * Answers scrapes with CPU, memory and disk figures for managed containers and instances. A scrape
 * takes the cached samples while they are fresh; otherwise it asks the clients, computes new
 * figures and replaces the caches. The raw counters of each refresh are kept beside the figures,
 * because CPU use is the growth since the refresh before. Start blocks its caller while requests
 * run on other threads, so cache and stop flag each have their own mutex.
 */
#include "internal/stats/server.hpp"

#include <thread>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/stats/exposition.hpp"
#include "internal/utils/httpserver/server.hpp"

namespace kestovan::stats {
namespace {

constexpr char kManagedFilter[] = "io.kestovan.managed=true";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kListeningPause = std::chrono::milliseconds(100);

// A missing label becomes an empty string, so an unlabelled container is still reported.
std::string Label(const std::map<std::string, std::string>& labels, const std::string& key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

// A sample named `id` with the labels containers and instances share, read from the keys
// `prefix` + "service-uuid", ... (engine labels or instance configuration keys).
ContainerStats LabelledSample(const std::string& id,
                              const std::map<std::string, std::string>& labels,
                              const std::string& prefix) {
  // Containers pass the prefix "io.kestovan." and instances "user.kestovan."; the fields that only
  // one kind has are filled in by the caller.
  ContainerStats sample;
  sample.ContainerID = id;
  sample.ServiceUUID = Label(labels, prefix + "service-uuid");
  sample.ResourceID = Label(labels, prefix + "resource-id");
  sample.EnvironmentUUID = Label(labels, prefix + "environment-uuid");
  sample.MainContainerID = Label(labels, prefix + "main-container-id");
  return sample;
}

// A failed refresh becomes a 500 with the reason in the body, so the scraper sees an error and not
// an empty set of figures.
httpserver::Response MetricsAnswer(const Result<std::vector<ContainerStats>>& samples,
                                   const std::string& version) {
  if (!samples) {
    log::Printf("[Stats] Error getting stats: {}", samples.error());
    return httpserver::Response{
        .status = 500,
        .contentType = "text/plain; charset=utf-8",
        .body = fmt::format("Error getting stats: {}\n", samples.error()),
    };
  }
  return httpserver::Response{
      .status = 200, .contentType = kContentType, .body = RenderMetrics(version, *samples)};
}

}  // namespace

Server::Server(std::shared_ptr<StatsDockerClient> dockerClient,
               std::shared_ptr<StatsIncusClient> incusClient, std::string version, Options options)
    : dockerClient_(std::move(dockerClient)),
      incusClient_(std::move(incusClient)),
      version_(std::move(version)),
      options_(std::move(options)) {}

Server::~Server() = default;

void Server::Stop() {
  std::lock_guard lock(stopMutex_);
  // The flag stays set, so a Stop that comes before Start reaches its wait is not lost.
  stopRequested_ = true;
  stopChanged_.notify_all();
}

Result<> Server::Start() {
  const std::string address = fmt::format(":{}", options_.port);
  log::Printf("[Stats] Starting stats server on {} - cache TTL: {}", address,
              text::FormatDuration(options_.cacheTTL));
  // The handler captures this and runs on the HTTP server's threads, so the object must outlive
  // every request.
  auto listening = httpserver::Server::Listen(httpserver::Options{.port = options_.port},
                                              [this](const httpserver::Request& request) {
                                                if (request.path != "/metrics")
                                                  return httpserver::StatusResponse(404);
                                                return MetricsAnswer(getStats(), version_);
                                              });
  std::this_thread::sleep_for(kListeningPause);
  log::Printf("[Stats] Stats server listening on {}", address);
  if (!listening) return Fail(listening.error());
  http_ = std::move(*listening);

  {
    std::unique_lock lock(stopMutex_);
    // The predicate covers both spurious wake-ups and a stop requested earlier.
    stopChanged_.wait(lock, [this] { return stopRequested_; });
  }
  log::Print("[Stats] Stopping stats server");
  if (auto stopped = http_->Shutdown(kShutdownLimit); !stopped) {
    log::Printf("[Stats] Error shutting down stats server: {}", stopped.error());
    return Fail(stopped.error());
  }
  log::Print("[Stats] Stats server stopped");
  return {};
}

Result<std::vector<ContainerStats>> Server::getStats() {
  {
    std::shared_lock lock(cacheMutex_);
    // The filled flag is needed because a zero cacheTime_ could look recent to a clock that starts
    // near zero. The comparison is strict, so a TTL of 0 refreshes on every call. The shared lock
    // ends with this block, before fetchStats takes the same mutex exclusively.
    if (cacheFilled_ && options_.now() - cacheTime_ < options_.cacheTTL) return cachedSamples_;
  }
  return fetchStats();
}

Result<std::vector<ContainerStats>> Server::fetchStats() {
  const Context ctx = Context::Background();
  auto containers = dockerClient_->ContainerList(
      ctx, docker::ContainerListOptions{.Filters = {{"label", {kManagedFilter}}}});
  // A failed container listing fails the whole refresh and leaves the old caches as they were.
  if (!containers) return Fail(Wrap("failed to list containers", containers.error()));

  std::vector<ContainerStats> samples;
  // The new maps start empty, so containers that are gone drop out. One that fails this time also
  // loses its earlier counters, and its next successful sample shows a CPU use of 0.
  std::map<std::string, CachedStats> cache;
  for (const docker::ContainerSummary& container : *containers) {
    auto sampled = getContainerStats(container);
    if (!sampled) {
      log::Printf("[Stats] Failed to get stats for container {}: {}", container.ID,
                  sampled.error());
      continue;
    }
    // Copied here because the next line moves the whole record, figures included, into the cache.
    samples.push_back(sampled->stats);
    cache[container.ID] = std::move(*sampled);
  }
  std::map<std::string, IncusCachedStats> incusCache;
  if (incusClient_) {
    for (ContainerStats& sample : fetchIncusStats(incusCache)) samples.push_back(std::move(sample));
  }

  // Taken only after all client calls are done. The samples, counters and time are stored under
  // one lock, so readers never see a mix of two refreshes.
  std::unique_lock lock(cacheMutex_);
  cache_ = std::move(cache);
  incusCache_ = std::move(incusCache);
  cachedSamples_ = samples;
  // Read after sampling, so the TTL counts from the end of a refresh, however long it took.
  cacheTime_ = options_.now();
  cacheFilled_ = true;
  return samples;
}

Result<Server::CachedStats> Server::getContainerStats(const docker::ContainerSummary& container) {
  const Context ctx = Context::Background();
  auto sample = dockerClient_->ContainerStatsOneShot(ctx, container.ID);
  if (!sample) return Fail(Wrap("failed to get container stats", sample.error()));
  // Stays null when the container has no earlier sample, which calculateCPUUsage answers with 0.
  nlohmann::json previous;
  {
    // Held only to copy the old sample, not across the engine calls around it.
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
  // Without a "HostConfig" a null record is passed, which gives a limit of 0.
  stats.CPULimitCores = cpuLimitFromContainerConfig(
      raw.is_object() && raw.contains("HostConfig") ? raw["HostConfig"] : nlohmann::json());
  stats.MemoryUsageBytes = calculateMemoryUsage(*sample);
  const auto limit = "/memory_stats/limit"_json_pointer;
  // A limit that is missing or not an unsigned number leaves the field at 0.
  if (sample->contains(limit) && sample->at(limit).is_number_unsigned()) {
    stats.MemoryLimitBytes = sample->at(limit).get<uint64_t>();
  }
  stats.DiskUsageBytes = calculateDiskUsage(*sample);
  // The sample is moved out last, after every figure has been read from it.
  return CachedStats{.stats = std::move(stats), .previousStats = std::move(*sample)};
}

std::vector<ContainerStats> Server::fetchIncusStats(
    std::map<std::string, IncusCachedStats>& cache) {
  auto instances = incusClient_->GetIncusInstances();
  if (!instances) {
    log::Printf("[Stats] Failed to list Incus instances: {}", instances.error());
    // Unlike a failed container listing, this does not fail the refresh: the containers are still
    // reported. The instance cache is then replaced by an empty one, so CPU use starts again from
    // 0.
    return {};
  }
  // One reading of the clock serves all instances, both as the end of this interval and as the
  // start of the next.
  const auto now = options_.now();
  std::vector<ContainerStats> samples;
  for (const IncusInstance& instance : *instances) {
    const auto& config = instance.Config;
    // Filtered here by configuration key, since the listing call takes no filter.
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
      // Reads the previous refresh from the member incusCache_; the new reading goes into the
      // parameter `cache`, which the caller swaps in later.
      if (auto it = incusCache_.find(instance.Name); it != incusCache_.end()) {
        stats.CPUUsageCores = incusCPUUsage(it->second.previousCPUNano, state->CPUUsageNano,
                                            now - it->second.previousTime);
      }
    }
    stats.CPULimitCores = cpuLimitFromIncusConfig(Label(config, "limits.cpu"));
    // A negative reading would turn into a huge unsigned number, so it is raised to 0 first.
    stats.MemoryUsageBytes = static_cast<uint64_t>(std::max<int64_t>(state->MemoryUsage, 0));
    stats.MemoryLimitBytes = static_cast<uint64_t>(std::max<int64_t>(state->MemoryTotal, 0));
    // Copied before the next statement moves the same object into the cache. Disk use is not set
    // for instances and stays 0.
    samples.push_back(stats);
    cache[instance.Name] = IncusCachedStats{
        .stats = std::move(stats), .previousCPUNano = state->CPUUsageNano, .previousTime = now};
  }
  return samples;
}

}  // namespace kestovan::stats
