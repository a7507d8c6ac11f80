// internal/monitoring/alertmanager/alertmanager_config.hpp
//
// The alert manager's configuration "alertmanager.yml" (template "alertmanager.yml" of
// "config/monitoring"): the routes by the alerts' `notification` label, and six webhook
// receivers that post to the API server at "<ApiUrl>/<path>?token=<token>", the "_send_alert"
// ones with "&sendAlert=true" added.
//
// The two outside values reach the file only in a safe form: the API URL must be an http or
// https URL made of URL characters only (no blank, quote, backslash or brace), and the token is
// percent-encoded (http::QueryEscape), so neither can leave its quoted URL. The file carries the
// monitoring token: it is made 0600 on every write, and the token is never logged. Pure apart
// from the file; thread-safe for different directories.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"

namespace kestovan::alertmanager {

inline constexpr std::string_view kConfigFileName = "alertmanager.yml";
inline constexpr std::string_view kConfigPath = "/etc/alertmanager";  // the config volume's mount
inline constexpr std::string_view kDataPath = "/data/alertmanager";   // the data volume's mount

// What the template reads. MonitoringToken holds the token already percent-encoded.
#define KESTOVAN_FIELDS_Config(X)                                          \
  X(std::string, ApiUrl, "", ::kestovan::reflect::kRequired)               \
  X(std::string, AlertInstancePath, "", ::kestovan::reflect::kRequired)    \
  X(std::string, AlertServicePath, "", ::kestovan::reflect::kRequired)     \
  X(std::string, AlertEnvironmentPath, "", ::kestovan::reflect::kRequired) \
  X(std::string, MonitoringToken, "", ::kestovan::reflect::kRequired)
KESTOVAN_RECORD(Config);
#undef KESTOVAN_FIELDS_Config

// Succeeds for an http or https URL with a host, made of URL characters only. An empty URL
// fails with "the alert manager's webhooks need the API URL (--api-url), which is empty", any
// other refused one with "invalid API URL <url as %q>".
Result<void> CheckApiUrl(std::string_view apiUrl);

// The template record for `apiUrl` (checked) and `monitoringToken` (percent-encoded), with the
// three alert paths "v1/instancePools/alerts", "v1/services/alerts" and
// "v1/environments/alerts".
Result<Config> NewConfig(std::string_view apiUrl, std::string_view monitoringToken);

// Renders "alertmanager.yml" into `configDir` (mode 0600); whether it was written.
Result<bool> WriteAlertManagerConfig(const std::string& configDir, const Config& config);

}  // namespace kestovan::alertmanager
