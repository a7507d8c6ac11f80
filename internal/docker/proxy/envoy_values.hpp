// internal/docker/proxy/envoy_values.hpp
//
// The checks that values from the orchestrator pass before they are written into a proxy
// configuration (the envoy YAML files, haproxy.cfg, nginx.conf) or become the name of a
// certificate file. Each check accepts only the plain form of its kind, so that no value can
// end a line, open a quoted text or add a directive, a listener or a certificate matcher; the
// one exception, a display name, is written only through the templates' "quote". The callers
// leave out the link, port, rule or certificate that carries a refused value and log it. Every
// failure reads "invalid <what> <value as %q>" (plus the reason where it helps).
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// An id or a name: one or more of A-Z a-z 0-9 . _ -
Result<void> CheckMeshName(std::string_view what, std::string_view value);
// The same, or the empty text.
Result<void> CheckOptionalMeshName(std::string_view what, std::string_view value);
// Mesh names joined by "/" ("<environment uuid>/<service id>"), none of them "." or "..".
Result<void> CheckMeshPath(std::string_view what, std::string_view value);
// A name people gave (a service's display name, "My App"): any valid UTF-8 text without
// control characters, not empty. Not plain: only ever written through "quote".
Result<void> CheckDisplayName(std::string_view what, std::string_view value);
// A transport protocol of a port: "tcp" or "udp" (the empty text too when `allowEmpty`).
Result<void> CheckMeshProtocol(std::string_view what, std::string_view value, bool allowEmpty);
// A port number from 1 to 65535.
Result<void> CheckPort(std::string_view what, int64_t value);
// An IPv4 or IPv6 address in its usual text form.
Result<void> CheckIpAddress(std::string_view what, std::string_view value);
// An address as above or a DNS host name (ipaddr::IsHost).
Result<void> CheckHost(std::string_view what, std::string_view value);
// A DNS host name (letters, digits and inner hyphens per label, 253 characters at most),
// optionally preceded by "*." for a wildcard.
Result<void> CheckDomainName(std::string_view what, std::string_view value);
// A comma-separated list of addresses or CIDR ranges, IPv4 or IPv6; blanks around an entry are
// allowed, an empty entry is not.
Result<void> CheckIpRanges(std::string_view what, std::string_view value);
// A URL path prefix: "/" followed by unreserved, percent-encoded or sub-delimiter characters
// (no blank, quote, backslash, "#" or "$", which a proxy configuration would read).
Result<void> CheckUrlPrefix(std::string_view what, std::string_view value);

// The fields of a link that its sidecar files and haproxy.cfg are made of: ToServiceId,
// EnvironmentUuid (may be empty), ToServiceProtocol (may be empty), ToServicePort and
// LocalExposedPort. Both leave out the links that fail, so that haproxy never routes to a
// listener the sidecar lacks.
Result<void> CheckMeshLink(const openapi::ListServicesResponseServiceLink& link);

}  // namespace kestovan::docker
