// tests/support/acme_peers/acme_peers.hpp
//
// Tests only: the ACME test authority (pebble) and its DNS server (pebble-challtestsrv) as
// scripts/start-test-services starts them on 127.0.0.1. A test that needs them begins with
// KESTOVAN_REQUIRE_ACME(): skipped with the reason on a developer machine where they do not
// answer, failed under CI=true.
//
// pebble resolves every name through the DNS server, whose records the tests set: TXT
// records for DNS-01 and CNAME records for the HTTP-01 alias check; every other name
// resolves to 127.0.0.1, so pebble's HTTP-01 validations reach port 8888 here. The records
// are shared by every test process: each test uses names of its own (UniqueDomain()).
// curl_global_init must have run. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::test_support {

struct AcmePeers {
  std::string directoryUrl;  // pebble's directory
  std::string caFile;        // the CA of pebble's server certificate
  std::string dnsServer;     // "127.0.0.1:8053"
};
AcmePeers Acme();

// Why the peers cannot be used, or nothing when both answer.
std::optional<std::string> AcmeMissing();

// A name no other test uses: "<random>.kestovan.test".
std::string UniqueDomain();

// Records of the DNS server; `host` is a fully qualified name ending in ".".
Result<> SetTxt(const std::string& host, const std::string& value);
Result<> ClearTxt(const std::string& host);
Result<> SetCname(const std::string& host, const std::string& target);
Result<> ClearCname(const std::string& host);

// Checks `chainPem` (a certificate and its issuers) with `openssl verify` against the root
// pebble issues under now; true when it verifies for `name`. `why` gets openssl's output.
bool ChainVerifies(const std::string& chainPem, const std::string& name, std::string* why);

// Scripts the start of an authority on `fake`: GET /dir names /nonce, /acct and /order of the
// same server, and HEAD /nonce answers with the Replay-Nonce `nonce`. Returns the directory URL.
std::string ScriptAcmeDirectory(fake::FakeOrchestrator& fake, const std::string& nonce = "n0");

// The bytes of a base64url text without padding, as JWS parts and JWK members carry them, read
// as the authority reads them; a text that does not decode fails the running test and gives "".
std::string DecodeBase64Url(std::string text);

}  // namespace kestovan::test_support

#define KESTOVAN_REQUIRE_ACME() KESTOVAN_REQUIRE_PEER(::kestovan::test_support::AcmeMissing())
