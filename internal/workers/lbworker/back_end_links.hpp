// internal/workers/lbworker/back_end_links.hpp
//
// One link per back-end name in a load-balancer run. haproxy names a link's back end
// ("bk_<ToServiceId>_<ToServicePort>_<ToServiceProtocol>"), and the sidecar its cluster and
// listener, by the same three fields; two links of one name make the proxy refuse the whole
// file. Applied once to the links of the run, so that the sidecar and the proxy are given the
// same links.
//
// Among the service's own links that pass docker::CheckMeshLink (the others are kept as they
// are, claim no name, and are left out by the file writers with their own lines), the first of
// each name stays. A later one of that name with the same EnvironmentUuid and LocalExposedPort
// is the same route: its rules move to the first. Any other later one is left out with its
// rules. The monitoring links have the first claim: a service link never displaces one, nor
// sends its rules to one. Each link left out is logged. Pure; thread-safe.
#pragma once

#include <vector>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::lbworker {

// `serviceLinks` without the links left out, in order, followed by `monitoringLinks`.
std::vector<openapi::ListServicesResponseServiceLink> OneLinkPerBackEnd(
    std::vector<openapi::ListServicesResponseServiceLink> serviceLinks,
    std::vector<openapi::ListServicesResponseServiceLink> monitoringLinks);

}  // namespace kestovan::lbworker
