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

std::vector<ServiceLink> OneLinkPerBackEnd(std::vector<ServiceLink> serviceLinks,
                                           std::vector<ServiceLink> monitoringLinks) {
  std::set<BackEndName> monitoring;
  for (const ServiceLink& link : monitoringLinks) monitoring.insert(NameOf(link));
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
    auto [at, isFirst] = first.emplace(name, kept.size());
    if (isFirst) {
      kept.push_back(std::move(link));
      continue;
    }
    ServiceLink& earlier = kept[at->second];
    if (earlier.EnvironmentUuid != link.EnvironmentUuid ||
        earlier.LocalExposedPort != link.LocalExposedPort) {
      LogLeftOut(link, "an earlier link has that back end");
      continue;
    }
    for (auto& rule : link.LoadBalancerRules) earlier.LoadBalancerRules.push_back(std::move(rule));
  }
  for (ServiceLink& link : monitoringLinks) kept.push_back(std::move(link));
  return kept;
}

}  // namespace kestovan::lbworker
