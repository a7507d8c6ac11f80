/*
 * Brings a load-balancer proxy container in line with its service in three stages: write the
 * configuration files on the host, build the container record, then let startOrReload choose
 * between leaving the container, sending it SIGHUP and running it anew. Links, rules and
 * certificates go only into the files, while image, volume, variables and ports go into the record
 * handed to the engine. The files must be written first, because a container that is started or
 * signalled afterwards is meant to read them.
 */
#include "internal/docker/proxy/lb_proxy.hpp"

#include <unistd.h>

#include <string_view>

#include "internal/base/log.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/proxy/lb_proxy_config.hpp"
#include "internal/metadata/path_component.hpp"

namespace kestovan::docker {
namespace {

// Starts from an empty record and copies only the ids and the name, so the links, rules and
// certificates of the service are absent and a change in them alone does not alter the record.
openapi::ListServicesResponseService proxyService(const openapi::ListServicesResponseService& s,
                                                  const std::string& containerId,
                                                  openapi::ServiceConfigurationDockerSchema image,
                                                  std::string volumeName, std::string volumePath) {
  openapi::ListServicesResponseService out;
  out.ServiceId = s.ServiceId;
  out.ServiceUuid = s.ServiceUuid;
  out.EnvironmentUuid = s.EnvironmentUuid;
  out.ServiceName = s.ServiceName;
  out.ServiceConfiguration.Docker = std::move(image);
  // Set after the image schema is moved in, as that assignment replaces the whole Docker part.
  out.ServiceConfiguration.Docker.Hostname = containerId;
  openapi::ServiceVolumeSchema config;
  config.Name = std::move(volumeName);
  config.Path = std::move(volumePath);
  out.Volumes = {config};
  return out;
}

// The texts of one proxy kind.
struct ProxyTexts {
  std::string_view tag;          // "HAPROXY"
  std::string_view runningName;  // "Haproxy"
  bool logSignal;                // haproxy announces the SIGHUP itself
};

// The container step shared by both proxies: re-create when the engine says so, else reload by
// SIGHUP after a change, re-creating when the signal fails.
Result<> startOrReload(ProxyContainerEngine& engine, const ProxyTexts& texts,
                       const openapi::ListServicesResponseService& record,
                       const std::string& containerId, bool changed) {
  // A failed query ends the step: without an answer neither a signal nor a new container is
  // attempted.
  auto restart = engine.NeedsContainerRestart(record, containerId, true, false);
  if (!restart) {
    log::Printf("[{}] Failed to check if container {} is running: {}", texts.tag, containerId,
                restart.error());
    return Fail(restart.error());
  }
  bool recreate = *restart;
  // No signal goes out when the container is about to be re-created, since the new one starts with
  // the files already written.
  if (changed && !recreate) {
    if (texts.logSignal) {
      log::Printf("[{}] Send Sighup signal to {} container {}.", texts.tag, texts.runningName,
                  containerId);
    }
    if (auto sent = engine.SendSignalToContainer(containerId, "SIGHUP"); !sent) {
      log::Printf("[{}] Failed to send signal {} to container {}: {}", texts.tag, "SIGHUP",
                  containerId, sent.error());
      log::Printf("[{}] => force restart", texts.tag);
      // A failed SIGHUP falls through to RunContainer instead of returning, or the changed files
      // would stay unread by the proxy.
      recreate = true;
    }
  }
  // Also reached after a successful SIGHUP, so the message below does not mean that nothing
  // changed.
  if (!recreate) {
    log::Printf("[{}] {} container {} already running: no need to start it again.", texts.tag,
                texts.runningName, containerId);
    return {};
  }
  log::Printf("[{}] Start container {}", texts.tag, containerId);
  if (auto run = engine.RunContainer(record, containerId, true, true, unlessStopped()); !run) {
    log::Printf("[{}] Failed to start container {}: {}", texts.tag, containerId, run.error());
    return Fail(run.error());
  }
  return {};
}

}  // namespace

openapi::ListServicesResponseService haproxyService(const openapi::ListServicesResponseService& s,
                                                    const std::string& containerId,
                                                    const ContainerOperations::PlatformImage& image,
                                                    unsigned uid, unsigned gid) {
  openapi::ListServicesResponseService out =
      proxyService(s, containerId, dockerOfPlatformImage(image), "haproxy", kHaproxyContainerDir);
  // Ports belong to the record because Docker fixes them when a container is created; a SIGHUP
  // could not publish a new one.
  out.Ports = s.Ports;
  openapi::ServiceEnvironmentVariables user, group;
  user.Key = "HAPROXY_CUSTOM_UID";
  user.Value = std::to_string(uid);
  group.Key = "HAPROXY_CUSTOM_GID";
  group.Value = std::to_string(gid);
  out.EnvironmentVariables = {user, group};
  return out;
}

openapi::ListServicesResponseService nginxService(const openapi::ListServicesResponseService& s,
                                                  const std::string& containerId,
                                                  const ContainerOperations::PlatformImage& image) {
  return proxyService(s, containerId, dockerOfPlatformImage(image), "nginx", kNginxContainerDir);
}

Result<> ReloadHaproxy(ProxyContainerEngine& engine, const openapi::ListServicesResponseService& s,
                       const openapi::ListServiceResponseReplica& replica, bool /*freshStart*/) {
  const std::string& containerId = replica.ContainerId;
  // The name becomes a directory of private keys.
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    log::Printf("[HAPROXY] Failed to create config directory: {}", checked.error());
    return Fail(checked.error());
  }
  auto changed = writeHaproxyConfigFiles(s, containerId,
                                         HostVolumePathPrefix() + "/" + containerId + "/haproxy");
  // The writer logs its own failures, so the error is only passed on.
  if (!changed) return Fail(changed.error());
  // uid and gid are the real ids of the running process, so a record built under another user
  // differs.
  const openapi::ListServicesResponseService record =
      haproxyService(s, containerId, engine.GetPlatformImage("HAPROXY"), ::getuid(), ::getgid());
  return startOrReload(engine, {"HAPROXY", "Haproxy", true}, record, containerId, *changed);
}

Result<> ReloadNginx(ProxyContainerEngine& engine, const openapi::ListServicesResponseService& s,
                     const openapi::ListServiceResponseReplica& replica, bool /*freshStart*/) {
  const std::string& containerId = replica.ContainerId;
  // Joining the name here touches nothing on disk; makeConfigDir runs only once the name has
  // passed CheckPathComponent.
  const std::string dir = HostVolumePathPrefix() + "/" + containerId + "/nginx";
  Result<void> made = metadata::CheckPathComponent("container name", containerId);
  if (made) made = makeConfigDir(dir);
  if (!made) {
    log::Printf("[NGINX] Failed to create config directory: {}", made.error());
    return Fail(made.error());
  }
  // Looked up on every reload, as the nginx template is given the sidecar's current address where
  // the haproxy one gets a constant host. Without an address no file is written and the container
  // is left alone.
  auto envoyHost = GetEnvoyIpAddress(engine, containerId);
  if (!envoyHost) {
    log::Printf("[NGINX] Failed to get envoy container's IP: {}", envoyHost.error());
    return Fail(envoyHost.error());
  }
  auto changed = writeNginxConfigFile(s, containerId, dir, *envoyHost);
  if (!changed) return Fail(changed.error());
  const openapi::ListServicesResponseService record =
      nginxService(s, containerId, engine.GetPlatformImage("NGINX"));
  return startOrReload(engine, {"NGINX", "Nginx", false}, record, containerId, *changed);
}

}  // namespace kestovan::docker
