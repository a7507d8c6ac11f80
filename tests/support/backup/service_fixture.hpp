// tests/support/backup/service_fixture.hpp
//
// Tests only: the service most backup tests work on, "web" of one environment, with the
// volumes a test gives it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

inline constexpr char kEnvironmentUuid[] = "1a2b3c4d-0000-4000-8000-000000000001";
inline constexpr char kVolumeUuid[] = "5e6f7a8b-0000-4000-8000-000000000002";

// Service "web" (uuid "svc-1", workspace "ws-1") of kEnvironmentUuid with `volumes`, as
// deployed by `jobId`.
inline openapi::ListServicesResponseService WebService(
    std::vector<openapi::ServiceVolumeSchema> volumes, std::string jobId = "job-1") {
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "svc-1";
  service.ServiceId = "web";
  service.EnvironmentUuid = kEnvironmentUuid;
  service.WorkspaceUuid = "ws-1";
  service.JobId = std::move(jobId);
  service.Volumes = std::move(volumes);
  return service;
}

}  // namespace kestovan::backup
