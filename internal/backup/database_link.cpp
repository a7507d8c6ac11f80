/*
 * Fills the link record of a database run from the service's ids and replica count, pairing the
 * service's first port with a fixed local one.
 */
#include "internal/backup/database_link.hpp"

namespace kestovan::backup {

Result<openapi::ListServicesResponseServiceLink> BuildDatabaseBackupLink(
    const openapi::ListServicesResponseService& service) {
  // front() below needs a non-empty list, so this check has to stay first.
  if (service.Ports.empty()) {
    return Failf("database service {} has no port for the backup run to reach", service.ServiceId);
  }
  openapi::ListServicesResponseServiceLink link;
  link.ToServicePort = service.Ports.front().ServicePort;
  link.LocalExposedPort = kDatabaseLinkLocalPort;
  link.Replicas = service.Replicas;
  link.EnvironmentUuid = service.EnvironmentUuid;
  link.ToServiceId = service.ServiceId;
  link.ToServiceProtocol = "tcp";
  return link;
}

}  // namespace kestovan::backup
