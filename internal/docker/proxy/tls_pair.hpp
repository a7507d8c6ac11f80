// internal/docker/proxy/tls_pair.hpp
//
// The check a certificate from the orchestrator passes before haproxy is given it: haproxy
// refuses its whole configuration (every route, both ports) for one certificate file it cannot
// load, so a pair that fails here is left out on its own. Pure; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::docker {

// `chain` holds one or more PEM certificates that all parse (the first is the server's) and no
// other PEM block, `key` one PEM private key that parses without a passphrase ("PRIVATE KEY",
// "RSA PRIVATE KEY", "EC PRIVATE KEY" or "ENCRYPTED PRIVATE KEY", optionally after one
// "EC PARAMETERS" block) and no other block, and the key belongs to the first certificate.
// Text outside the blocks is allowed. The error names the first of these that fails, with OpenSSL's
// reason; it never carries the key's bytes.
Result<void> CheckTlsPair(std::string_view chain, std::string_view key);

}  // namespace kestovan::docker
