// internal/monitoring/prometheus/files.hpp
//
// What the Prometheus container reads, rendered from the built-in templates of
// "config/monitoring": the main configuration "prometheus.yml" (scrape targets of the group's
// hosts, the orchestrator's per-group metrics, remote write and read through the metrics
// store's sidecar, the alert manager) and the two rule files, one from the topology (instance
// pools, load balancers) and one from the services list.
//
// Values from the orchestrator reach YAML and PromQL only in a form that cannot change the
// files' structure: free texts (names, URLs, the group uuid) are printed through the templates'
// "quote"; the entries that the templates print bare are first checked here, and an entry that
// fails its check is left out of the files with a log line, so that one bad entry never makes
// Prometheus refuse the whole file:
//   - the group uuid: in the uuid form, or nothing is rendered (NewTopologyFiles);
//   - hosts: a private address that is an IP address (an IPv6 one is handed over in brackets,
//     as a target needs it) and uuids in the uuid form (they stand in label matchers);
//   - group servers: a remote-write URL, when set, that Prometheus can parse (http or https, a
//     host, an optional port, escapes and user information in the strict encoding, no blank
//     or control character); only the remote-write target of a server whose URL is not is
//     left out;
//   - instance pools and services: a uuid in the uuid form, seen once (it names a rule group);
//   - their windows of at least one whole minute and durations of whole minutes (PromQL
//     durations): only the rules that read a window or duration that is not are left out
//     (Rules.UnusableMinutes), the rest of the group stays.
// Pure functions apart from the log lines and the rendering's file writes; thread-safe for
// different directories.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::prometheus {

inline constexpr std::string_view kMainConfigFile = "prometheus.yml";
inline constexpr std::string_view kInstanceRulesFile = "prometheus-rules-instances.yml";
inline constexpr std::string_view kServiceRulesFile = "prometheus-rules-services.yml";

// The orchestrator's per-group metrics as a scrape job sees them: the URL's own scheme ("http"
// when it names none), its host and port, and its path followed by "/environments/metrics".
struct OrchestratorScrape {
  std::string Scheme;
  std::string Target;
  std::string MetricsPath;
};
OrchestratorScrape SplitOrchestratorUrl(std::string_view url);

// An IP address as a scrape target's host: IPv6 in brackets; nullopt for anything else.
std::optional<std::string> TargetHost(std::string_view address);

using reflect::kRequired;
using UuidSet = std::map<std::string, bool>;
// Per pool or service uuid, the names of its window and duration fields that Prometheus would
// refuse, each mapped to true.
using UnusableFields = std::map<std::string, std::map<std::string, bool>>;

// The template record of "prometheus.yml".
#define KESTOVAN_FIELDS_Config(X)                          \
  X(std::string, EnvoyContainerHost, "", kRequired)        \
  X(int32_t, MimirEnvoyPort, "", kRequired)                \
  X(int32_t, PrometheusListenPort, "", kRequired)          \
  X(int32_t, NodeExporterListenPort, "", kRequired)        \
  X(int32_t, WorkerStatsListenPort, "", kRequired)         \
  X(std::string, OrchestratorScheme, "", kRequired)        \
  X(std::string, OrchestratorTarget, "", kRequired)        \
  X(std::string, OrchestratorMetricsPath, "", kRequired)   \
  X(int32_t, AlertManagerEnvoyPort, "", kRequired)         \
  X(std::string, HostIp, "", kRequired)                    \
  X(openapi::GetTopologyResponse, Topology, "", kRequired) \
  X(std::string, EnvironmentGroupUuid, "", kRequired)
KESTOVAN_RECORD(Config);

// The template record of both rule files; a set of uuids maps each uuid to true.
#define KESTOVAN_FIELDS_Rules(X)                               \
  X(openapi::GetTopologyResponse, Topology, "", kRequired)     \
  X(openapi::ListAllServicesResponse, Services, "", kRequired) \
  X(std::string, EnvironmentGroupUuid, "", kRequired)          \
  X(int32_t, LoadBalancerDesiredCount, "", kRequired)          \
  X(UuidSet, SystemContainerPoolUuids, "", kRequired)          \
  X(UuidSet, SystemContainerServiceUuids, "", kRequired)       \
  X(UnusableFields, UnusableMinutes, "", kRequired)
KESTOVAN_RECORD(Rules);

// The two files that a topology gives, rendered by Run.
struct TopologyFiles {
  Config config;
  Rules instanceRules;
};
// `hostIp` is the server's private host: an address in its TargetHost form, or a DNS host
// name (checked by the caller). The system-container pools
// are those of every instance of `topology`, also of one left out of the scrape targets. Fails
// when the group uuid is not in the uuid form: it stands in the rules' labels, which Prometheus
// reads as templates of its own.
Result<TopologyFiles> NewTopologyFiles(const openapi::GetTopologyResponse& topology,
                                       const std::string& environmentGroupUuid,
                                       std::string_view orchestratorUrl, const std::string& hostIp);
// The values of the service rules: the writable services and the micro virtual machines among
// them.
Rules NewServiceRules(const openapi::ListAllServicesResponse& services);

// `fileName` in `dir`.
std::string FilePath(const std::string& dir, std::string_view fileName);

// Renders `fileName` into `dir` (which must exist), writing it only when its content changed;
// returns whether it was written. The main configuration is mode 0600 on every write: a
// remote-write URL may carry credentials.
Result<bool> RenderMainConfig(const std::string& dir, const Config& config);
Result<bool> RenderRules(const std::string& dir, std::string_view fileName, const Rules& rules);

}  // namespace kestovan::prometheus
