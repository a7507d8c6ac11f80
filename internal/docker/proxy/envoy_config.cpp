#include "internal/docker/proxy/envoy_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "config/embed.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/proxy/bound_port.hpp"
#include "internal/docker/proxy/envoy_values.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/utils/compile_embed_template.hpp"

namespace kestovan::docker {
namespace {

using openapi::ListServiceResponseReplica;
using openapi::ListServicesResponseServiceLink;
using openapi::ServiceDeploymentReplicaPort;

constexpr char kEnvoyTemplateSet[] = "config/envoy";

// "rename /a /b: no such file or directory", as the system's file errors read.
Error FileError(std::string_view op, std::string_view paths, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Errorf("{} {}: {}", op, paths, reason);
}

std::string getenvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The replica's endpoints are its ports that serve the link's port; a bad one goes alone.
Result<void> checkReplica(const ListServicesResponseServiceLink& link,
                          const ListServiceResponseReplica& replica) {
  // An address, or a host name (the server's, when one is forced) that the cluster resolves.
  if (auto r = CheckHost("address", replica.PrivateIp); !r) return r;
  for (const ServiceDeploymentReplicaPort& port : replica.Ports) {
    if (port.ServicePort != link.ToServicePort) continue;
    if (auto r = CheckPort("mesh port", port.ServiceMeshPort); !r) return r;
  }
  return {};
}

std::vector<ListServicesResponseServiceLink> checkedLinks(
    std::vector<ListServicesResponseServiceLink> links) {
  std::vector<ListServicesResponseServiceLink> kept;
  for (ListServicesResponseServiceLink& link : links) {
    if (auto r = CheckMeshLink(link); !r) {
      log::Printf("[ENVOY] Skipping link to {}: {}", text::Quote(link.ToServiceId), r.error());
      continue;
    }
    std::erase_if(link.Replicas, [&](const ListServiceResponseReplica& replica) {
      auto r = checkReplica(link, replica);
      if (!r) {
        log::Printf("[ENVOY] Skipping replica {} of link {}: {}", text::Quote(replica.ContainerId),
                    link.ToServiceId, r.error());
      }
      return !r;
    });
    kept.push_back(std::move(link));
  }
  return kept;
}

std::vector<ServiceDeploymentReplicaPort> checkedPorts(
    std::vector<ServiceDeploymentReplicaPort> ports, std::string_view serviceName) {
  // The inbound names are made of the service name; without a usable one no port can be named.
  auto name = CheckDisplayName("service name", serviceName);
  std::vector<ServiceDeploymentReplicaPort> kept;
  for (ServiceDeploymentReplicaPort& port : ports) {
    Result<void> r = name;
    if (r) r = CheckPort("service port", port.ServicePort);
    if (r) r = CheckPort("mesh port", port.ServiceMeshPort);
    if (r) r = CheckMeshProtocol("protocol", port.Protocol, false);
    if (!r) {
      log::Printf("[ENVOY] Skipping port {}: {}", port.ServicePort, r.error());
      continue;
    }
    // Leaving out an allowed id only narrows who may connect.
    std::erase_if(port.AllowedServiceIds, [&](const std::string& id) {
      auto checked = CheckMeshPath("allowed service id", id);
      if (!checked)
        log::Printf("[ENVOY] Skipping port {} caller: {}", port.ServicePort, checked.error());
      return !checked;
    });
    kept.push_back(std::move(port));
  }
  return kept;
}

// The name of the inbound cluster and listener of `port`.
std::string inboundName(std::string_view serviceName, const ServiceDeploymentReplicaPort& port) {
  return fmt::format("{}-{}-{}", serviceName, port.Protocol, port.ServicePort);
}

// The name of the outbound cluster and listener of `link`.
std::string linkName(const ListServicesResponseServiceLink& link) {
  return fmt::format("{}-{}-{}", link.ToServiceId, link.ToServiceProtocol, link.ToServicePort);
}

// The proxy refuses a whole file that binds one port and protocol twice or repeats a cluster or
// listener name, so each listener claims its port and name, and one that finds either taken is
// left out.
class ListenerClaims {
 public:
  // Claims `port` as bound with `protocol` (a BoundPort) and `name`; claims nothing when one of
  // them is taken.
  Result<void> Claim(int64_t port, std::string_view protocol, const std::string& name) {
    const BoundPort bound(port, protocol);
    if (ports_.contains(bound)) return Failf("port {} is taken by an earlier listener", bound);
    if (!names_.insert(name).second) {
      return Failf("name {} is taken by an earlier listener", text::Quote(name));
    }
    ports_.insert(bound);
    return {};
  }

 private:
  std::set<BoundPort> ports_;
  std::set<std::string> names_;
};

// Renders `name` beside the file of that name and moves it over the old one when it changed.
Result<void> replaceDynamicFile(const embed::FileSet& set, const std::string& dir,
                                std::string_view name, std::string_view label,
                                const texttemplate::Value& variables) {
  const std::string path = dir + "/" + std::string(name);
  const std::string tmp = path + ".tmp";
  auto changed = utils::CompileEmbedTemplate(set, name, path, tmp, variables);
  if (!changed) {
    log::Printf("[ENVOY] Failed to create {} config file: {}", label, changed.error());
    return Fail(changed.error());
  }
  if (!*changed) return {};
  log::Printf("[ENVOY] {} config file changed", label);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = FileError("rename", tmp + " " + path, errno);
    log::Printf("[ENVOY] Failed to move modified {} config file: {}", label, err);
    return Fail(err);
  }
  return {};
}

// The links with their healthy replicas (sorted by ContainerId), in the order given.
std::vector<ListServicesResponseServiceLink> healthyLinksInOrder(
    const std::vector<ListServicesResponseServiceLink>& links) {
  std::vector<ListServicesResponseServiceLink> healthy;
  for (const ListServicesResponseServiceLink& link : links) {
    const bool anyReceives =
        std::any_of(link.Replicas.begin(), link.Replicas.end(),
                    [](const ListServiceResponseReplica& r) { return r.CanReceiveTraffic; });
    ListServicesResponseServiceLink kept = link;
    kept.Replicas.clear();
    for (const ListServiceResponseReplica& replica : link.Replicas) {
      const bool keep = anyReceives ? replica.CanReceiveTraffic
                                    : replica.DesiredState == openapi::kDeploymentStateDeployed;
      if (keep) kept.Replicas.push_back(replica);
    }
    if (kept.Replicas.empty()) continue;
    std::stable_sort(kept.Replicas.begin(), kept.Replicas.end(),
                     [](const ListServiceResponseReplica& a, const ListServiceResponseReplica& b) {
                       return a.ContainerId < b.ContainerId;
                     });
    healthy.push_back(std::move(kept));
  }
  return healthy;
}

void sortByServiceId(std::vector<ListServicesResponseServiceLink>& links) {
  std::stable_sort(
      links.begin(), links.end(),
      [](const ListServicesResponseServiceLink& a, const ListServicesResponseServiceLink& b) {
        return a.ToServiceId < b.ToServiceId;
      });
}

}  // namespace

std::string GetEnvoyServiceId(std::string_view containerId) {
  return std::string(containerId) + "-side-task-" + kEnvoySideTaskName;
}

std::string spireAgentSocketDir() {
  std::string dir = getenvOrEmpty("SPIRE_AGENT_SOCKET_DIR");
  return dir.empty() ? kSpireAgentSocketMount : dir;
}

std::vector<ListServicesResponseServiceLink> computeHealthyReplicaLinks(
    const std::vector<ListServicesResponseServiceLink>& links) {
  std::vector<ListServicesResponseServiceLink> healthy = healthyLinksInOrder(links);
  sortByServiceId(healthy);
  return healthy;
}

std::vector<ServiceDeploymentReplicaPort> orderPorts(
    const std::vector<ServiceDeploymentReplicaPort>& ports) {
  std::vector<ServiceDeploymentReplicaPort> ordered = ports;
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const ServiceDeploymentReplicaPort& a, const ServiceDeploymentReplicaPort& b) {
        return a.ServicePort < b.ServicePort;
      });
  for (ServiceDeploymentReplicaPort& port : ordered) {
    std::sort(port.AllowedServiceIds.begin(), port.AllowedServiceIds.end());
  }
  return ordered;
}

Result<EnvoySidecar> envoySidecar(const openapi::ListServicesResponseService& s,
                                  std::string_view containerId, std::string_view mainContainerId,
                                  const std::vector<ServiceDeploymentReplicaPort>& ports,
                                  std::string_view microVMAddr) {
  // The names become a directory and the node id; the service's parts and the trust domain
  // make every SPIFFE id of the files, so none of them can be left out on its own.
  if (auto r = metadata::CheckPathComponent("container name", containerId); !r)
    return Fail(r.error());
  if (auto r = metadata::CheckPathComponent("container name", mainContainerId); !r) {
    return Fail(r.error());
  }
  if (auto r = CheckMeshName("service id", s.ServiceId); !r) return Fail(r.error());
  if (auto r = CheckOptionalMeshName("environment uuid", s.EnvironmentUuid); !r) {
    return Fail(r.error());
  }
  const std::string trustDomain = getenvOrEmpty("SPIRE_TRUST_DOMAIN");
  if (auto r = CheckOptionalMeshName("trust domain", trustDomain); !r) return Fail(r.error());
  if (!microVMAddr.empty()) {
    if (auto r = CheckIpAddress("micro virtual machine address", microVMAddr); !r) {
      return Fail(r.error());
    }
  }

  EnvoySidecar sidecar;
  sidecar.envoyContainerId = GetEnvoyServiceId(containerId);
  sidecar.mainContainerId = std::string(mainContainerId);
  sidecar.ports = checkedPorts(orderPorts(ports), s.ServiceName);
  // The replica's own ports claim their listeners first, then the links in the order given
  // (only links that are rendered claim anything); the links are sorted afterwards.
  ListenerClaims claims;
  std::vector<std::string> portNames;
  std::erase_if(sidecar.ports, [&](const ServiceDeploymentReplicaPort& port) {
    std::string name = inboundName(s.ServiceName, port);
    auto claimed = claims.Claim(port.ServiceMeshPort, port.Protocol, name);
    if (!claimed) {
      log::Printf("[ENVOY] Skipping port {}: {}", port.ServicePort, claimed.error());
      return true;
    }
    portNames.push_back(std::move(name));
    return false;
  });
  sidecar.links = checkedLinks(healthyLinksInOrder(s.Links));
  std::erase_if(sidecar.links, [&](const ListServicesResponseServiceLink& link) {
    auto claimed = claims.Claim(link.LocalExposedPort, link.ToServiceProtocol, linkName(link));
    if (!claimed) {
      log::Printf("[ENVOY] Skipping link to {}: {}", text::Quote(link.ToServiceId),
                  claimed.error());
    }
    return !claimed;
  });
  sortByServiceId(sidecar.links);

  using texttemplate::Value;
  sidecar.variables = {
      {"EnvoyContainerId", Value::Text(sidecar.envoyContainerId)},
      {"ServiceUuid", Value::Text(s.ServiceUuid)},
      {"EnvironmentUuid", Value::Text(s.EnvironmentUuid)},
      {"ServiceId", Value::Text(s.ServiceId)},
      {"ServiceName", Value::Text(s.ServiceName)},
      {"ServiceContainerAddr",
       Value::Text(std::string(microVMAddr.empty() ? mainContainerId : microVMAddr))},
      {"SpireAgentSocket", Value::Text(std::string(kSpireAgentSocketMount) + "/api.sock")},
      {"SpiffePrefix", Value::Text("spiffe://" + trustDomain)},
      {"Links", Value::From(std::vector(sidecar.links))},
      {"Ports", Value::From(std::vector(sidecar.ports))},
      {"PortNames", Value::From(std::move(portNames))},
  };
  return sidecar;
}

Result<void> makeConfigDir(const std::string& dir) {
  // Parents first; each level may exist already (or be made meanwhile by another task).
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string level = dir.substr(0, end);
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(FileError("mkdir", level, errno));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(FileError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(FileError("mkdir", dir, ENOTDIR));
  return {};
}

Result<void> writeConfigFile(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(FileError("open", path, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = FileError("write", path, errno);
      ::close(fd);
      return Fail(err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(FileError("close", path, errno));
  return {};
}

Result<bool> writeEnvoyConfigFiles(const EnvoySidecar& sidecar, const std::string& dir) {
  if (auto made = makeConfigDir(dir); !made) {
    log::Printf("[ENVOY] Failed to create config directory: {}", made.error());
    return Fail(made.error());
  }
  const embed::FileSet& set = embed::Set(kEnvoyTemplateSet);
  const texttemplate::Value variables = texttemplate::Value::From(sidecar.variables);

  const std::string mainPath = dir + "/envoy.yaml";
  auto mainChanged = utils::CompileEmbedTemplate(set, "envoy.yaml", mainPath, mainPath, variables);
  if (!mainChanged) {
    log::Printf("[ENVOY] Failed to create main config file: {}", mainChanged.error());
    return Fail(mainChanged.error());
  }
  if (auto r = replaceDynamicFile(set, dir, "cds.yaml", "CDS", variables); !r) {
    return Fail(r.error());
  }
  if (auto r = replaceDynamicFile(set, dir, "lds.yaml", "LDS", variables); !r) {
    return Fail(r.error());
  }
  return *mainChanged;
}

}  // namespace kestovan::docker
