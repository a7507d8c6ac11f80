/*
 * Turns the orchestrator's topology and services list into the records that the Prometheus
 * templates print, and renders them. NewTopologyFiles checks the group uuid, filters the topology,
 * splits the orchestrator's URL and fills the main configuration and the instance rules from the
 * same filtered copy; NewServiceRules does the like for the services. Filtering comes before the
 * minutes are checked, so only entries that stay in the files get marks in UnusableMinutes. The
 * filters work on copies and leave the caller's input as it was. RenderMainConfig and RenderRules
 * then write the finished records to disk.
 */
#include "internal/monitoring/prometheus/files.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "internal/utils/http/url/url.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::prometheus {
namespace {

constexpr std::string_view kOrchestratorMetricsPath = "/environments/metrics";

// Minutes as a PromQL duration: whole, at least `least`, and small enough to print in plain
// digits.
bool IsWholeMinutes(double minutes, double least) {
  // NaN fails the first comparison and infinity the second, so neither gets through. With a least
  // of 1, 5 passes while 0 and 2.5 are refused; with a least of 0, 0 passes too.
  return minutes >= least && minutes < 1e6 && std::floor(minutes) == minutes;
}

// An http(s) URL with a host, in the strict encoding: Prometheus refuses the whole file for one
// URL it cannot parse.
bool IsRemoteWriteUrl(std::string_view text) {
  // The parse result is tested first, since the other checks read through it.
  auto url = http::ParseUrl(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
         http::IsStrictlyEncoded(*url);
}

void LogLeftOut(std::string_view what, std::string_view id, std::string_view why) {
  // The id is quoted because it is often the very value that failed its check.
  log::Printf("[PROM] {} {} left out of the Prometheus files: {}", what, text::Quote(id), why);
}

// Checks a host's address and uuids; on success its address is in target form.
template <class Host>
bool KeepHost(std::string_view what, Host& host, std::initializer_list<std::string_view> uuids) {
  // The uuids come before the address and the first bad one ends the check, so a host with several
  // faults is logged once.
  for (std::string_view uuid : uuids) {
    if (!metadata::IsUuidForm(uuid)) {
      LogLeftOut(what, uuid, "not a uuid");
      return false;
    }
  }
  auto target = TargetHost(host.PrivateIp);
  if (!target) {
    LogLeftOut(what, host.InstanceUuid, "its private address is not an IP address");
    return false;
  }
  // Written back into the host, so that an IPv6 address reaches the templates with its brackets
  // already on.
  host.PrivateIp = std::move(*target);
  return true;
}

// Keeps the elements that `keep` accepts (and may adjust).
template <class T, class Keep>
std::vector<T> Kept(const std::vector<T>& items, Keep keep) {
  std::vector<T> kept;
  // Each element is copied out of the const input, so `keep` can rewrite it without touching the
  // caller's list. Kept elements stay in their input order.
  for (T item : items) {
    if (keep(item)) kept.push_back(std::move(item));
  }
  return kept;
}

// A rule group is named by the uuid: the uuid must be in the uuid form and seen once.
bool KeepGroupUuid(std::string_view what, const std::string& uuid, std::set<std::string>& seen) {
  if (!metadata::IsUuidForm(uuid)) {
    LogLeftOut(what, uuid, "not a uuid");
    return false;
  }
  // The insertion reports whether the uuid was new, so the first of two entries with one uuid
  // stays and the later one goes, even if their other fields differ. A malformed uuid has returned
  // above and never enters the set.
  if (!seen.insert(uuid).second) {
    LogLeftOut(what, uuid, "listed twice");
    return false;
  }
  return true;
}

// A window or duration field of a pool or service, by its name.
struct Minutes {
  std::string_view field;
  double value;
};

// Records under `uuid` the fields among `windows` (at least one whole minute) and `durations`
// (whole minutes) that Prometheus would refuse; the rules reading them are left out.
void MarkUnusableMinutes(std::string_view what, const std::string& uuid,
                         std::initializer_list<Minutes> windows,
                         std::initializer_list<Minutes> durations, UnusableFields& unusable) {
  auto mark = [&](const Minutes& minutes, double least) {
    // A usable value leaves no trace: the map gets an entry for a uuid only once one of its fields
    // is refused.
    if (IsWholeMinutes(minutes.value, least)) return;
    log::Printf("[PROM] {} {}: the rules on its {} of {} minutes left out of the Prometheus files",
                what, text::Quote(uuid), minutes.field, text::FormatFloat(minutes.value));
    unusable[uuid][std::string(minutes.field)] = true;
  };
  // A window of 0 minutes is marked, since a range needs some length, while a duration of 0 is
  // accepted.
  for (const Minutes& window : windows) mark(window, 1);
  for (const Minutes& duration : durations) mark(duration, 0);
}

// The topology without the entries that cannot be written (see the header comment).
openapi::GetTopologyResponse WritableTopology(const openapi::GetTopologyResponse& topology) {
  // Copying everything first carries over the fields that need no filtering; the four lists below
  // are then replaced by their filtered versions.
  openapi::GetTopologyResponse writable = topology;
  writable.Instances = Kept(topology.Instances, [](openapi::GetTopologyResponseInstance& host) {
    return KeepHost("instance", host, {host.InstanceUuid, host.InstancePoolUuid});
  });
  writable.LoadBalancerInstances = Kept(topology.LoadBalancerInstances,
                                        [](openapi::GetTopologyResponseLoadBalancerInstance& lb) {
                                          return KeepHost("load balancer", lb, {lb.InstanceUuid});
                                        });
  writable.ServerInstances =
      Kept(topology.ServerInstances, [](openapi::GetTopologyResponseServer& server) {
        // Computed before the remote-write check but stored only at the end, so the log lines name
        // the server by the address that the orchestrator sent.
        auto target = TargetHost(server.PrivateIp);
        if (!target) {
          LogLeftOut("server", server.PrivateIp, "not an IP address");
          return false;
        }
        // The URL is not logged: it may carry credentials.
        if (!server.PromRemoteWriteUrl.empty() && !IsRemoteWriteUrl(server.PromRemoteWriteUrl)) {
          LogLeftOut("remote-write target of server", server.PrivateIp,
                     "its remote-write URL is not one Prometheus can parse");
          // Clearing the URL drops only the remote-write target; the server itself is kept.
          server.PromRemoteWriteUrl.clear();
        }
        server.PrivateIp = std::move(*target);
        return true;
      });
  // The set lives for one call and serves the pools alone, so a uuid shared by a pool and a
  // service is no duplicate.
  std::set<std::string> seen;
  writable.InstancePools =
      Kept(topology.InstancePools, [&seen](const openapi::GetTopologyResponseInstancePool& pool) {
        return KeepGroupUuid("instance pool", pool.InstancePoolUuid, seen);
      });
  return writable;
}

// Expects pools that have been through WritableTopology: the marks are keyed by uuid, so two pools
// with the same one would share them.
UnusableFields PoolUnusableMinutes(
    const std::vector<openapi::GetTopologyResponseInstancePool>& pools) {
  UnusableFields unusable;
  for (const auto& pool : pools) {
    const std::string& uuid = pool.InstancePoolUuid;
    MarkUnusableMinutes("instance pool", uuid,
                        {{"CpuWindowMinutes", double(pool.CpuWindowMinutes)}},
                        {{"CpuDurationMinutes", double(pool.CpuDurationMinutes)},
                         {"MemoryDurationMinutes", double(pool.MemoryDurationMinutes)},
                         {"InstanceUnusedMinutes", double(pool.InstanceUnusedMinutes)}},
                        unusable);
    // Without replacement the down alert waits a fixed time and reads no minutes.
    if (pool.ReplaceInstanceDown) {
      MarkUnusableMinutes("instance pool", uuid, {},
                          {{"ReplaceInstanceDownMinutes", double(pool.ReplaceInstanceDownMinutes)}},
                          unusable);
    }
  }
  return unusable;
}

// The services without those that cannot be written.
openapi::ListAllServicesResponse WritableServices(
    const openapi::ListAllServicesResponse& services) {
  openapi::ListAllServicesResponse writable = services;
  std::set<std::string> seen;
  // Only the uuid is judged here. A service with unusable minutes stays in the list and loses
  // single rules through ServiceUnusableMinutes.
  writable.ServiceDeployments = Kept(
      services.ServiceDeployments, [&seen](const openapi::ListAllServicesResponseService& service) {
        return KeepGroupUuid("service", service.ServiceUuid, seen);
      });
  return writable;
}

// Unlike a pool, a service has a window for memory as well as for CPU, and both need at least one
// minute.
UnusableFields ServiceUnusableMinutes(
    const std::vector<openapi::ListAllServicesResponseService>& services) {
  UnusableFields unusable;
  for (const auto& service : services) {
    MarkUnusableMinutes("service", service.ServiceUuid,
                        {{"CpuWindowMinutes", service.CpuWindowMinutes},
                         {"MemoryWindowMinutes", service.MemoryWindowMinutes}},
                        {{"CpuDurationMinutes", service.CpuDurationMinutes},
                         {"MemoryDurationMinutes", service.MemoryDurationMinutes}},
                        unusable);
  }
  return unusable;
}

}  // namespace

OrchestratorScrape SplitOrchestratorUrl(std::string_view url) {
  OrchestratorScrape scrape;
  scrape.Scheme = "http";
  if (size_t at = url.find("://"); at != std::string_view::npos) {
    scrape.Scheme = std::string(url.substr(0, at));
    url.remove_prefix(at + 3);
  }
  // The query and fragment go before the path is looked for, so a "/" inside them cannot be taken
  // for its start. With neither present the search gives npos and the whole text stays.
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = url.find('/');
  scrape.Target = std::string(url.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  // Avoids a double slash where the metrics path is appended; a path of just "/" becomes empty.
  if (path.ends_with('/')) path.remove_suffix(1);
  scrape.MetricsPath = std::string(path) + std::string(kOrchestratorMetricsPath);
  return scrape;
}

std::optional<std::string> TargetHost(std::string_view address) {
  if (ipaddr::IsIpv6Address(address)) return "[" + std::string(address) + "]";
  if (ipaddr::IsIpAddress(address)) return std::string(address);
  return std::nullopt;
}

Result<TopologyFiles> NewTopologyFiles(const openapi::GetTopologyResponse& topology,
                                       const std::string& environmentGroupUuid,
                                       std::string_view orchestratorUrl,
                                       const std::string& hostIp) {
  // Done before any filtering, so a bad group uuid fails the call without log lines about single
  // entries.
  if (auto checked = metadata::CheckUuidForm("environment group uuid", environmentGroupUuid);
      !checked) {
    return Fail(checked.error());
  }
  // The configuration below takes a copy of this and the instance rules take the original by move,
  // so the configuration has to be filled first.
  openapi::GetTopologyResponse writable = WritableTopology(topology);
  OrchestratorScrape orchestrator = SplitOrchestratorUrl(orchestratorUrl);
  TopologyFiles files;
  files.config = Config{
      .EnvoyContainerHost = "kestovan-service-mesh",
      .MimirEnvoyPort = 7090,
      .PrometheusListenPort = 9090,
      .NodeExporterListenPort = 9888,
      .WorkerStatsListenPort = 9889,
      .OrchestratorScheme = std::move(orchestrator.Scheme),
      .OrchestratorTarget = std::move(orchestrator.Target),
      .OrchestratorMetricsPath = std::move(orchestrator.MetricsPath),
      .AlertManagerEnvoyPort = 7093,
      .HostIp = hostIp,
      .Topology = writable,
      .EnvironmentGroupUuid = environmentGroupUuid,
  };
  Rules& rules = files.instanceRules;
  rules.Topology = std::move(writable);
  // Reads the pools from the rules, since the local topology has been moved from by now.
  rules.UnusableMinutes = PoolUnusableMinutes(rules.Topology.InstancePools);
  rules.EnvironmentGroupUuid = environmentGroupUuid;
  // Counted from the list of running uuids, which the filter does not touch: a load balancer left
  // out for a bad address still counts as desired.
  rules.LoadBalancerDesiredCount = static_cast<int32_t>(topology.RunningLbUuids.size());
  // Walks the unfiltered instances, so a pool is still known as a system-container pool when its
  // only instance was left out.
  for (const auto& instance : topology.Instances) {
    if (instance.IsSystemContainer)
      rules.SystemContainerPoolUuids[instance.InstancePoolUuid] = true;
  }
  return files;
}

// Fills only the service side of the record shared by both rule files; the topology, the group
// uuid and the load balancer count keep their defaults.
Rules NewServiceRules(const openapi::ListAllServicesResponse& services) {
  Rules rules;
  for (const auto& service : services.ServiceDeployments) {
    if (service.IsMicroVM) rules.SystemContainerServiceUuids[service.ServiceUuid] = true;
  }
  rules.Services = WritableServices(services);
  // Checked on the filtered list, so a service that was left out is not logged a second time for
  // its minutes.
  rules.UnusableMinutes = ServiceUnusableMinutes(rules.Services.ServiceDeployments);
  return rules;
}

std::string FilePath(const std::string& dir, std::string_view fileName) {
  return dir + "/" + std::string(fileName);
}

Result<bool> RenderMainConfig(const std::string& dir, const Config& config) {
  // A group server's remote-write URL may carry its credentials.
  return monitoring::RenderFile(kMainConfigFile, FilePath(dir, kMainConfigFile), config,
                                utils::FileMode::kSecret);
}

Result<bool> RenderRules(const std::string& dir, std::string_view fileName, const Rules& rules) {
  // The file name serves twice, as the name of the template and as that of the output in `dir`. It
  // has to match the record: instance rules and service rules share one type, so the compiler does
  // not notice a mix-up.
  return monitoring::RenderFile(fileName, FilePath(dir, fileName), rules);
}

}  // namespace kestovan::prometheus
