// internal/docker/proxy/tls_pair.hpp
//
// The check a certificate from the orchestrator passes before haproxy is given it: haproxy
// refuses its whole configuration (every route, both ports) for one certificate file it cannot
// load, so a pair that fails here is left out on its own. Pure; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::docker {

// `chain` holds one or more PEM certificates that all parse (the first is the server's),
// `key` a PEM private key that parses without a passphrase, and the key belongs to the first
// certificate. The error names the first of these that fails, with OpenSSL's reason; it never
// carries the key's bytes.
Result<void> CheckTlsPair(std::string_view chain, std::string_view key);

}  // namespace kestovan::docker
