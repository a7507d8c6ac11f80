// internal/monitoring/recipe/services.hpp
//
// The monitoring services table: the six fixed mesh identities of the monitoring stack (service
// id, service uuid, the port its sidecar publishes with the callers it admits, and the name of
// its container), and the links by which a component reaches another one through its sidecar.
// A link's single replica stands for the server host: its private address is
// metadata::ServerPrivateHost() ("172.24.0.1", or FORCE_INSTANCE_PRIVATE_HOST when set and not
// empty), read at every call. Pure apart from that variable; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::monitoring {

struct MonitoringService {
  std::string_view id;    // "monitoring-mimir"
  std::string_view uuid;  // the fixed service uuid
  // The port record of its sidecar: service port inside the container's network and mesh port
  // on the sidecar; 0 and 0 for a component that publishes nothing (the log shipper).
  int32_t servicePort = 0;
  int32_t meshPort = 0;
  bool isPublic = false;
  // The admitted callers besides the load-balancer service: a fixed service id, or empty.
  std::string_view admittedService;
  // Whether the caller's load-balancer service id is admitted too.
  bool admitsLoadBalancer = false;
  // The variable names of a link to this service (from a component or the load balancer):
  // "<prefix>_HOST", "_PORT" and "_ADDR"; empty for a service that nothing links to.
  std::string_view linkVariablePrefix;
};

inline constexpr MonitoringService kMimir{"monitoring-mimir",
                                          "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
                                          9009,
                                          7090,
                                          true,
                                          "monitoring-prometheus",
                                          true,
                                          "MONITORING_MIMIR"};
inline constexpr MonitoringService kAlertManager{"monitoring-alertmanager",
                                                 "390c5808-1370-4ee8-948c-3383f2c886a2",
                                                 9093,
                                                 7093,
                                                 true,
                                                 "monitoring-prometheus",
                                                 true,
                                                 "MONITORING_ALERTMANAGER"};
inline constexpr MonitoringService kPrometheus{
    "monitoring-prometheus", "412ea221-903d-4476-8199-72120f6ba666", 9090, 9091, true, "", true,
    "MONITORING_PROMETHEUS"};
inline constexpr MonitoringService kVictoriaLogs{"monitoring-victorialogs",
                                                 "ec2094ee-6866-42bc-9d14-37fc142f44b7",
                                                 9428,
                                                 7428,
                                                 false,
                                                 "monitoring-vector-server",
                                                 true,
                                                 "MONITORING_VL"};
inline constexpr MonitoringService kVectorServer{"monitoring-vector-server",
                                                 "126bbd22-6655-4550-82b9-5052d8706854",
                                                 6000,
                                                 6000,
                                                 false,
                                                 "monitoring-vector-client",
                                                 false,
                                                 "MONITORING_VECTOR"};
inline constexpr MonitoringService kVectorClient{
    "monitoring-vector-client", "94bf13c7-3170-49f8-891a-c6acd053211a", 0, 0, false, "", false, ""};

// The text of `uuid` before its first "-" (the whole text when it has none).
std::string FirstSegment(std::string_view uuid);

// "<g>-<service id>-<e>", with <g> and <e> the first segments of `groupUuid` and `endUuid`.
// The server's components end with the group again; the log shipper with its instance.
std::string ContainerName(const MonitoringService& service, std::string_view groupUuid,
                          std::string_view endUuid);
inline std::string ContainerName(const MonitoringService& service, std::string_view groupUuid) {
  return ContainerName(service, groupUuid, groupUuid);
}

// The sidecar's port list for `service`: its one port record ("tcp", its public flag, its
// admitted callers with `lbServiceId` where it admits the load balancer), or none.
std::vector<openapi::ServiceDeploymentReplicaPort> SidecarPorts(const MonitoringService& service,
                                                                std::string_view lbServiceId);

// A link to `target` through the mesh: target port = its service port, local port = its mesh
// port, "tcp", the variables of its prefix, and one replica on the server's private address
// (desired state "DEPLOYED", successful, receiving traffic, one non-public "tcp" port record
// with the target's service and mesh ports).
openapi::ListServicesResponseServiceLink LinkTo(const MonitoringService& target);

}  // namespace kestovan::monitoring
