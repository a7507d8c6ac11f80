/*
 * Turns rows of the monitoring table into what a container start needs: its name, its sidecar's
 * port list and the links by which other sidecars reach it. SidecarPorts publishes a row's two
 * ports and LinkTo points at the same two, so a port changed in the table moves both ends
 * together.
 */
#include "internal/monitoring/recipe/services.hpp"

#include "internal/metadata/env.hpp"

namespace kestovan::monitoring {

std::string FirstSegment(std::string_view uuid) {
  // Without a "-", find returns npos and substr clamps it to the length: "nodashes" comes back
  // whole and "" stays empty.
  return std::string(uuid.substr(0, uuid.find('-')));
}

std::string ContainerName(const MonitoringService& service, std::string_view groupUuid,
                          std::string_view endUuid) {
  return FirstSegment(groupUuid) + "-" + std::string(service.id) + "-" + FirstSegment(endUuid);
}

std::vector<openapi::ServiceDeploymentReplicaPort> SidecarPorts(const MonitoringService& service,
                                                                std::string_view lbServiceId) {
  // Service port 0 marks a component that publishes nothing; without this return it would get a
  // record for port 0.
  if (service.servicePort == 0) return {};
  openapi::ServiceDeploymentReplicaPort port;
  port.ServicePort = service.servicePort;
  port.ServiceMeshPort = service.meshPort;
  port.Protocol = "tcp";
  port.IsPublic = service.isPublic;
  // The fixed caller goes in before the load balancer, and the tests compare this order.
  std::vector<std::string> admitted;
  if (!service.admittedService.empty()) admitted.emplace_back(service.admittedService);
  if (service.admitsLoadBalancer) admitted.emplace_back(lbServiceId);
  port.AllowedServiceIds = std::move(admitted);
  return {port};
}

openapi::ListServicesResponseServiceLink LinkTo(const MonitoringService& target) {
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceId = std::string(target.id);
  link.ToServicePort = target.servicePort;
  link.LocalExposedPort = target.meshPort;
  link.ToServiceProtocol = "tcp";
  const std::string prefix(target.linkVariablePrefix);
  link.VariableHost = prefix + "_HOST";
  link.VariablePort = prefix + "_PORT";
  link.VariableAddress = prefix + "_ADDR";

  openapi::ServiceDeploymentReplicaPort port;
  port.ServicePort = target.servicePort;
  port.ServiceMeshPort = target.meshPort;
  port.Protocol = "tcp";
  // Not the row's own flag: the record stays non-public even for kMimir, whose row is public.
  port.IsPublic = false;
  openapi::ListServiceResponseReplica server;
  server.PrivateIp = metadata::ServerPrivateHost();
  server.DesiredState = std::string(openapi::kDeploymentStateDeployed);
  server.Success = true;
  server.CanReceiveTraffic = true;
  server.Ports = {port};
  link.Replicas = {server};
  return link;
}

}  // namespace kestovan::monitoring
