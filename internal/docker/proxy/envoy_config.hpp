// internal/docker/proxy/envoy_config.hpp
//
// The configuration of a replica's mesh sidecar, the envoy proxy that carries all its mesh
// traffic: outbound, one local listener per link to the healthy replicas of the linked
// service; inbound, one mutual-TLS listener per offered port. Identities are SPIFFE ids served
// by the local SPIRE agent.
//
// Three files in <HostVolumePathPrefix>/<main container>/envoy, rendered from "config/envoy":
// "envoy.yaml" (static bootstrap, written in place) and "cds.yaml" / "lds.yaml" (clusters and
// listeners), each written beside the old one with ".tmp" appended and moved over it, because
// the proxy reloads them on a move. Only a change of "envoy.yaml" needs a new sidecar.
//
// Links, replicas, ports and allowed ids whose values fail the checks of envoy_values.hpp are
// left out with a "[ENVOY]" log line; an invalid identity of the service itself fails the
// rendering. The inbound cluster and listener names carry the service's display name ("My
// App-tcp-8080") and are written through the templates' "quote", so a port is left out only
// for a name that is not UTF-8 or holds a control character. A replica's address may be a
// DNS host name, which its cluster resolves. One listener binds each port and protocol and
// each cluster and listener name is used once: the replica's own ports claim theirs first,
// then the links in the order given, and a port or link that finds its port or name taken is
// left out with its "[ENVOY]" line. Thread-safe for different sidecars; one sidecar's files
// are written by one task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/service_variables.hpp"
#include "internal/utils/texttemplate/value.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The side-task name of the sidecar.
inline constexpr char kEnvoySideTaskName[] = "envoy-proxy";
// Where the SPIRE agent's socket directory is mounted inside the sidecar.
inline constexpr char kSpireAgentSocketMount[] = "/tmp/spire-agent/public";

// "<containerId>-side-task-envoy-proxy".
std::string GetEnvoyServiceId(std::string_view containerId);

// The SPIRE agent socket directory on the host: SPIRE_AGENT_SOCKET_DIR when set and not empty,
// else "/tmp/spire-agent/public".
std::string spireAgentSocketDir();

// Each link with only its replicas that can receive traffic, or, when none can, those whose
// desired state is "DEPLOYED"; a link left without replicas is dropped. Replicas sorted by
// ContainerId, links by ToServiceId (bytes, stable).
std::vector<openapi::ListServicesResponseServiceLink> computeHealthyReplicaLinks(
    const std::vector<openapi::ListServicesResponseServiceLink>& links);

// A copy sorted by ServicePort (stable), each port's AllowedServiceIds sorted too.
std::vector<openapi::ServiceDeploymentReplicaPort> orderPorts(
    const std::vector<openapi::ServiceDeploymentReplicaPort>& ports);

// What the sidecar of one container is made of, once checked.
struct EnvoySidecar {
  std::string envoyContainerId;                                 // the sidecar's name
  std::string mainContainerId;                                  // whose directory holds the files
  std::vector<openapi::ListServicesResponseServiceLink> links;  // healthy, checked
  std::vector<openapi::ServiceDeploymentReplicaPort> ports;     // ordered, checked
  texttemplate::Map variables;  // the template variables, with their own copies
};

// The sidecar of `containerId` (whose main container is `mainContainerId`, by the main-id rule
// of the sidecar's name) for the service `s`: its names, the healthy links and ordered
// ports without the entries that fail the checks or whose listener port or name is taken (see
// above), and the template variables
// (EnvoyContainerId, ServiceUuid, EnvironmentUuid, ServiceId, ServiceName,
// ServiceContainerAddr: `microVMAddr` or the main container name, SpireAgentSocket,
// SpiffePrefix: "spiffe://" + SPIRE_TRUST_DOMAIN, Links, Ports, and PortNames: the inbound
// cluster and listener name of each of Ports, "<ServiceName>-<Protocol>-<ServicePort>").
// Fails when the container name, the service's own SPIFFE id parts, the trust domain or the
// address are invalid.
Result<EnvoySidecar> envoySidecar(const openapi::ListServicesResponseService& s,
                                  std::string_view containerId, std::string_view mainContainerId,
                                  const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                                  std::string_view microVMAddr);

// The steps of a reload that only touch files: creates `dir` (0755, with parents) and renders
// the three files into it as described above, logging each failure with its "[ENVOY]" text.
// Returns whether "envoy.yaml" changed.
Result<bool> writeEnvoyConfigFiles(const EnvoySidecar& sidecar, const std::string& dir);

// File helpers shared with the load-balancer proxies.
// Creates `dir` and its parents with mode 0755 (less the umask); an existing directory is no
// error. Fails with "mkdir <path>: <reason>".
Result<void> makeConfigDir(const std::string& dir);
// Writes `bytes` to `path`, created with `mode` (less the umask) or truncated in place.
// Fails with "open <path>: <reason>" or "write <path>: <reason>".
Result<void> writeConfigFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace kestovan::docker
