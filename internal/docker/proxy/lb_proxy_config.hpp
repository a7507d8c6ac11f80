// internal/docker/proxy/lb_proxy_config.hpp
//
// The configuration files of the load-balancer proxies, rendered from "config/lb":
//   haproxy (platform load balancer "load-balancer"), in <volumes>/<container>/haproxy:
//     tls/<Domain>.pem  one per certificate: certificate chain, empty line, private key; 0600
//     crt-list.txt      the certificate files as haproxy sees them (/usr/local/etc/haproxy/tls/)
//     haproxy.cfg       HTTP on 80 and HTTPS (TCP and QUIC) on 443, routing by host name and
//                       optional path prefix to the sidecar's outbound listener of each link
//     503.http          the built-in error page, rewritten on every reload (never a change)
//   nginx (custom load balancer "custom-load-balancer"), in <volumes>/<container>/nginx:
//     nginx.conf        a TCP/UDP stream proxy from each rule's public port to the sidecar
//
// Values from the orchestrator pass the checks of envoy_values.hpp first: a link, rule or
// certificate that fails is left out with a "[HAPROXY]" or "[NGINX]" log line, so a value can
// never add a directive, and one bad value never makes the proxy refuse the whole file. A
// certificate is listed only when its file holds it and haproxy can load it (a Domain that is
// not a DNS name, undecodable Base64, a chain or key that does not parse, a key of another
// certificate (tls_pair.hpp) or a failed write leave it out). Without any listed certificate
// haproxy.cfg has no HTTPS front end, because haproxy refuses a TLS bind without a certificate
// and would then serve neither port 80 nor the ACME challenges. In nginx.conf, the first rule
// of each public port and protocol stays and later ones are left out.
// Thread-safe for different containers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// Where haproxy and nginx find their configuration inside their containers.
inline constexpr char kHaproxyContainerDir[] = "/usr/local/etc/haproxy";
inline constexpr char kNginxContainerDir[] = "/etc/nginx";

// haproxy joins the conditions of one name in one front end with OR: a second rule of a name
// would open a restricted rule to every source of the other, and send both domains to the
// first back end. Keeps a rule only when none of the names it defines in the front end of its
// public port ("acl_<LoadBalancerRuleUuid>", that followed by "_allowed_networks", and on port
// 443 with a UrlPrefix by "_url_prefix") is defined by a rule kept before it, the rules of
// `claimFirst` claiming before those of `links`, each in order. Only the rules haproxyLinks
// prints claim a name; the others stay, for it to leave out. Each rule removed is logged with
// "[HAPROXY] Skipping rule …". The load-balancer run applies it once, with its monitoring links
// first although they come last in the file.
void OneRulePerAclName(std::vector<openapi::ListServicesResponseServiceLink>& claimFirst,
                       std::vector<openapi::ListServicesResponseServiceLink>& links);

// The links as haproxy.cfg may print them: links that fail CheckMeshLink (as the sidecar
// leaves them out) are dropped, and so are the port-80 and port-443 rules whose
// LoadBalancerRuleUuid, Domain, ServiceId, AllowedIpRanges or (on 443) UrlPrefix fail. Each is
// logged. Links of one back-end name or local port, and rules of one condition name, are not
// filtered here: the load-balancer run hands over one of each (OneRulePerAclName), to the
// sidecar and haproxy alike.
std::vector<openapi::ListServicesResponseServiceLink> haproxyLinks(
    const std::vector<openapi::ListServicesResponseServiceLink>& links);

// The links as nginx.conf may print them: links that fail CheckMeshLink (the sidecar has no
// listener for them, and another link may hold their local port there) and rules with an
// invalid PublicPort or AllowedIpRanges are dropped, then every rule whose public port
// and protocol (udp when Protocol is "udp", tcp otherwise) an earlier rule holds. Each is
// logged.
std::vector<openapi::ListServicesResponseServiceLink> nginxLinks(
    const std::vector<openapi::ListServicesResponseServiceLink>& links);

// The file steps of a haproxy reload for the proxy container `containerId` of `s`, into
// `dir`: directories (0755), certificates, crt-list.txt, haproxy.cfg and 503.http, with their
// "[HAPROXY]" log lines. Returns whether a certificate, the list or haproxy.cfg changed.
// The sidecar is reached by its host name; the ACME challenges go to
// FORCE_INSTANCE_PRIVATE_HOST (when set and not empty, else 172.24.0.1) on port 8888.
Result<bool> writeHaproxyConfigFiles(const openapi::ListServicesResponseService& s,
                                     std::string_view containerId, const std::string& dir);

// Renders nginx.conf into `dir` (which exists) for the proxy container `containerId` of `s`,
// with the sidecar at `envoyHost`; logs "[NGINX] -- Compile Template..." and its failure.
// Returns whether the file changed.
Result<bool> writeNginxConfigFile(const openapi::ListServicesResponseService& s,
                                  std::string_view containerId, const std::string& dir,
                                  std::string_view envoyHost);

}  // namespace kestovan::docker
