// internal/backup/database_link.hpp
//
// The mesh link of a database backup or restore run: the run's container reaches the
// database service's first port on local port 3333 over "tcp", through the sidecar of the
// cron container. A service without ports has nothing to link to: that is an error, so the
// run is reported failed instead of reaching a made-up port. Pure.
#pragma once

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// The local port a database run reaches its database on.
inline constexpr int32_t kDatabaseLinkLocalPort = 3333;

Result<openapi::ListServicesResponseServiceLink> BuildDatabaseBackupLink(
    const openapi::ListServicesResponseService& service);

}  // namespace kestovan::backup
