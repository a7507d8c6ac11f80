/*
 * Filters the links in one pass over a record of claimed names and ports, which the monitoring
 * links fill before the pass starts. Each service link is then kept, merged into an earlier one or
 * dropped with a log line, and only a kept link that passed the mesh check adds claims.
 */
#include "internal/workers/lbworker/back_end_links.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/log.hpp"
#include "internal/docker/proxy/envoy_values.hpp"

namespace kestovan::lbworker {
namespace {

using ServiceLink = openapi::ListServicesResponseServiceLink;
using BackEndName = std::tuple<std::string, int64_t, std::string>;

BackEndName NameOf(const ServiceLink& link) {
  return {link.ToServiceId, link.ToServicePort, link.ToServiceProtocol};
}

void LogLeftOut(const ServiceLink& link, std::string_view why) {
  log::Printf("[SERVICE] Skipping link to {} {}/{} on local port {} with {} rule(s): {}",
              link.ToServiceId, link.ToServicePort, link.ToServiceProtocol, link.LocalExposedPort,
              link.LoadBalancerRules.size(), why);
}

}  // namespace

std::vector<ServiceLink> OneLinkPerBackEndAndLocalPort(
    std::vector<ServiceLink> serviceLinks, const std::vector<ServiceLink>& monitoringLinks) {
  std::set<BackEndName> monitoring;
  std::set<int64_t> localPorts;  // held by the monitoring links and the links kept
  for (const ServiceLink& link : monitoringLinks) {
    monitoring.insert(NameOf(link));
    localPorts.insert(link.LocalExposedPort);
  }
  // Indexes rather than pointers, since push_back may move the elements of `kept`.
  std::map<BackEndName, size_t> first;  // the index in `kept` of the link of each name

  std::vector<ServiceLink> kept;
  for (ServiceLink& link : serviceLinks) {
    if (!docker::CheckMeshLink(link)) {
      kept.push_back(std::move(link));
      continue;
    }
    const BackEndName name = NameOf(link);
    if (monitoring.contains(name)) {
      LogLeftOut(link, "a monitoring link has that back end");
      continue;
    }
    // The name is settled before the port: a repeat of the same route finds its port already held
    // by the first link, so testing the port first would drop its rules instead of merging them.
    if (auto earlier = first.find(name); earlier != first.end()) {
      ServiceLink& route = kept[earlier->second];
      if (route.EnvironmentUuid != link.EnvironmentUuid ||
          route.LocalExposedPort != link.LocalExposedPort) {
        LogLeftOut(link, "an earlier link has that back end");
        continue;
      }
      for (auto& rule : link.LoadBalancerRules) route.LoadBalancerRules.push_back(std::move(rule));
      continue;
    }
    // The insert both tests and claims the port. If 9000 is held, a link with a new name on 9000
    // is dropped before its name is recorded, so a later link of that name on a free 9001 is still
    // kept.
    if (!localPorts.insert(link.LocalExposedPort).second) {
      LogLeftOut(link, "an earlier link has that local port");
      continue;
    }
    // Taken before the push_back, the size is the index this link is about to get.
    first.emplace(name, kept.size());
    kept.push_back(std::move(link));
  }
  return kept;
}

}  // namespace kestovan::lbworker
