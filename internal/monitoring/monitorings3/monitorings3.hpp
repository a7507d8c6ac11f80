// internal/monitoring/monitorings3/monitorings3.hpp
//
// The object-storage settings of a monitoring run. GetS3Info completes the record the
// orchestrator sent with the clear secret key, which it asks of the orchestrator's secret
// store (secret type "monitoring", identity headers only); FormatEndpointForMimir gives the
// endpoint in the form the metrics store wants (host, optional port and path, no scheme).
//
// The clear key is returned, never logged. Stateless apart from the settings; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/orchestrator/client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::monitorings3 {

struct Settings {
  std::string EnvironmentGroupUuid;
};

class Client {
 public:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}

  // A copy of `s3Endpoint` whose SecretAccessKey is the decrypted key of its
  // SecretAccessKeyUuid (the one field of that entry, whatever its name), or the clear key the
  // record already carried when no decrypted value came back. Fails with the orchestrator's
  // error unchanged, or "decrypt key not found" when no key is known either way.
  Result<openapi::EnvironmentMonitoringRunS3Endpoint> GetS3Info(
      const Context& ctx, std::string_view workspaceUuid,
      const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint) const;

 private:
  Settings settings_;
  orchestrator::Client orchestrator_;
};

Client NewS3Client(Settings settings);

// `endpoint` without, each at most once and in this order: a leading "https://", a leading
// "http://", a leading `bucket` followed by "." (a virtual-host-style endpoint begins with the
// bucket's name; the bucket is not removed where no "." follows it, so bucket "s3" leaves
// "s3store.example.com" whole), one trailing "/" and one leading ".".
std::string FormatEndpointForMimir(std::string_view endpoint, std::string_view bucket);

}  // namespace kestovan::monitorings3
