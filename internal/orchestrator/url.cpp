/*
 * Builds stream paths relative to the orchestrator URL, escaping every value that goes into a
 * query.
 */
#include "internal/orchestrator/url.hpp"

#include <fmt/format.h>

#include "internal/utils/http/http.hpp"

namespace kestovan::orchestrator {

std::string GetEnvironmentListListenUrl(const std::map<std::string, std::string>& filters) {
  const std::string path = "environments/list/subscribe";
  if (filters.empty()) return path;
  // Ordered by parameter name, which is not the order of the keys: "filter[a-b]" sorts
  // before "filter[a]".
  std::map<std::string, std::string_view> params;
  // Views are enough for the values, since filters outlives params. Keys are unique, so no emplace
  // is refused.
  for (const auto& [key, value] : filters) params.emplace("filter[" + key + "]", value);
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    // The name is escaped too, because of its brackets: zone with europe becomes
    // "filter%5Bzone%5D=europe".
    query += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  return fmt::format("{}?{}", path, query);
}

std::string GetLbInstanceListenUrl(std::string_view environmentGroupUuid,
                                   std::string_view instanceUuid) {
  return fmt::format("load-balancers/subscribe?environmentGroupUuid={}&instanceUuid={}",
                     http::QueryEscape(environmentGroupUuid), http::QueryEscape(instanceUuid));
}

}  // namespace kestovan::orchestrator
