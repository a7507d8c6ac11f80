// internal/workers/lbworker/back_end_links.hpp
//
// One link per back-end name and per local port in a load-balancer run. haproxy names a link's
// back end ("bk_<ToServiceId>_<ToServicePort>_<ToServiceProtocol>"), and the sidecar its
// cluster and listener, by the same three fields; two links of one name make the proxy refuse
// the whole file. The sidecar's outbound listener of a link binds its LocalExposedPort, which
// haproxy and nginx reach over TCP whatever the link's protocol: two links on one port would
// send one link's traffic to the other's service. Applied once to the links of the run, as
// given (before the sidecar's health filter), so that the sidecar and the proxy are given the
// same links.
//
// Among the service's own links that pass docker::CheckMeshLink (the others are kept as they
// are, claim nothing, and are left out by the file writers with their own lines), the first of
// each name stays. A later one of that name with the same EnvironmentUuid and LocalExposedPort
// is the same route: its rules move to the first. Any other later one is left out with its
// rules, and so is a link whose local port a link kept before it holds. The monitoring links
// have the first claim: a service link never displaces one, takes its port, nor sends its rules
// to one. A link left out claims nothing. Each one left out is logged. Pure; thread-safe.
#pragma once

#include <vector>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::lbworker {

// `serviceLinks` without the links left out, in order (the monitoring links not included).
std::vector<openapi::ListServicesResponseServiceLink> OneLinkPerBackEndAndLocalPort(
    std::vector<openapi::ListServicesResponseServiceLink> serviceLinks,
    const std::vector<openapi::ListServicesResponseServiceLink>& monitoringLinks);

}  // namespace kestovan::lbworker
