// internal/orchestrator/url.hpp
//
// Paths of the event streams whose query is built from values: the environment list (with
// the provisioner's filters) and a load balancer's own stream. Every name and value is
// query-escaped (uuids come out unchanged). Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestovan::orchestrator {

// "environments/list/subscribe", then with filters "?filter%5Bkey%5D=value&..." with the
// parameters in byte order of their names ("filter[key]").
std::string GetEnvironmentListListenUrl(const std::map<std::string, std::string>& filters);

// "load-balancers/subscribe?environmentGroupUuid=<uuid>&instanceUuid=<uuid>".
std::string GetLbInstanceListenUrl(std::string_view environmentGroupUuid,
                                   std::string_view instanceUuid);

}  // namespace kestovan::orchestrator
