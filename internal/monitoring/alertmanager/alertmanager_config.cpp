/*
 * Turns the API URL and the monitoring token into the record the template reads, then renders that
 * record to disk. NewConfig runs CheckApiUrl itself, so a record it returns holds a checked URL
 * and an escaped token; WriteAlertManagerConfig takes its record as given and checks nothing
 * again.
 */
#include "internal/monitoring/alertmanager/alertmanager_config.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/monitoring/recipe/recipe.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::alertmanager {
namespace {

// The characters of a URL (RFC 3986 unreserved, reserved and "%"): none of them can end a
// double-quoted YAML scalar or start a template action.
bool IsUrlCharacter(char c) {
  // Written-out ranges keep the answer independent of the locale; the bytes of a non-ASCII
  // character fall outside them and are refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

Result<void> CheckApiUrl(std::string_view apiUrl) {
  if (apiUrl.empty()) {
    return Failf("the alert manager's webhooks need the API URL (--api-url), which is empty");
  }
  std::string_view host = apiUrl;
  bool schemed = false;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (host.starts_with(scheme)) {
      host.remove_prefix(scheme.size());
      schemed = true;
      break;
    }
  }
  const bool hasHost = !host.empty() && host.front() != '/';
  if (!schemed || !hasHost || !std::ranges::all_of(apiUrl, IsUrlCharacter)) {
    return Failf("invalid API URL {}", text::Quote(apiUrl));
  }
  return {};
}

Result<Config> NewConfig(std::string_view apiUrl, std::string_view monitoringToken) {
  if (auto valid = CheckApiUrl(apiUrl); !valid) return Fail(valid.error());
  return Config{
      .ApiUrl = std::string(apiUrl),
      .AlertInstancePath = "v1/instancePools/alerts",
      .AlertServicePath = "v1/services/alerts",
      .AlertEnvironmentPath = "v1/environments/alerts",
      .MonitoringToken = http::QueryEscape(monitoringToken),
  };
}

Result<bool> WriteAlertManagerConfig(const std::string& configDir, const Config& config) {
  return monitoring::RenderFile(kConfigFileName, configDir + "/" + std::string(kConfigFileName),
                                config, utils::FileMode::kSecret);
}

}  // namespace kestovan::alertmanager
