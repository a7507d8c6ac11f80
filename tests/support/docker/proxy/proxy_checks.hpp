// tests/support/docker/proxy/proxy_checks.hpp
//
// Tests only: the real configuration checkers on the proxy files the worker rendered.
//   CheckHaproxyConfig  `haproxy -dW -c` (warnings fail too) on a copy, in `scratch`, of the
//                       files of a haproxy configuration directory: the container paths point
//                       into that directory, the QUIC bind is left out (Debian's haproxy has
//                       no QUIC), and the sidecar's host name resolves through a private hosts
//                       file (a mount namespace: needs root).
//   CheckNginxConfig    `nginx -t` on a wrapper in `scratch` that loads the stream module and
//                       includes the rendered nginx.conf.
// Both leave the rendered files as they are. SelfSignedCertificate makes (with openssl) a
// certificate and key for a domain, Base64-encoded as the orchestrator sends them.
#pragma once

#include <string>

#include "pkg/externals/orchestrator/generated/records.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::test_support {

harness::ProgramResult CheckHaproxyConfig(const std::string& configDir, const std::string& scratch);
harness::ProgramResult CheckNginxConfig(const std::string& nginxConf, const std::string& scratch);

// An EC P-256 certificate for `domain`, valid two days; its files are made in `scratch`
// (which exists). A failing openssl fails the current test.
openapi::X509Certificate SelfSignedCertificate(const std::string& domain,
                                               const std::string& scratch);

}  // namespace kestovan::test_support
