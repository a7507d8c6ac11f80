// internal/docker/proxy/lb_proxy.hpp
//
// The load-balancer proxy container beside its sidecar: ReloadHaproxy for the platform load
// balancer ("load-balancer"), ReloadNginx for a custom one ("custom-load-balancer"). Each
// renders its files (lb_proxy_config.hpp), then asks the engine whether the container must be
// (re)created, fresh start always assumed: on the first call (no hash), when its record
// changed, or when it is not running. Otherwise a configuration change is taken up with
// SIGHUP, and a signal that fails re-creates the container. Run on the load-balancer replica's
// task, whose job key keeps two reloads of one proxy apart.
#pragma once

#include "internal/base/error.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The container records of the proxies: the service's ids and name, the platform image
// ("HAPROXY" or "NGINX"), the container name as host name, and the configuration volume.
// haproxy also publishes the service's ports and gets HAPROXY_CUSTOM_UID / HAPROXY_CUSTOM_GID
// = `uid` / `gid`.
openapi::ListServicesResponseService haproxyService(const openapi::ListServicesResponseService& s,
                                                    const std::string& containerId,
                                                    const ContainerOperations::PlatformImage& image,
                                                    unsigned uid, unsigned gid);
openapi::ListServicesResponseService nginxService(const openapi::ListServicesResponseService& s,
                                                  const std::string& containerId,
                                                  const ContainerOperations::PlatformImage& image);

// `freshStart` is not used: a proxy that is not running is always re-created.
Result<> ReloadHaproxy(ProxyContainerEngine& engine, const openapi::ListServicesResponseService& s,
                       const openapi::ListServiceResponseReplica& replica, bool freshStart);
Result<> ReloadNginx(ProxyContainerEngine& engine, const openapi::ListServicesResponseService& s,
                     const openapi::ListServiceResponseReplica& replica, bool freshStart);

}  // namespace kestovan::docker
