/*
 * Connects tests to a local pebble ACME server and its challtestsrv DNS companion, and separately
 * scripts a minimal ACME directory on the fake orchestrator. Acme() supplies the addresses and the
 * CA path from which the HTTPS requests take their trust. AcmeMissing probes both peers, so it
 * belongs before the record setters and ChainVerifies, which need them running. The record setters
 * all go through Manage, while ChainVerifies fetches pebble's root anew at each call.
 */
#include "tests/support/acme_peers/acme_peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/base64.hpp"
#include "internal/utils/http/http.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::test_support {

namespace {

constexpr char kManagement[] = "http://127.0.0.1:8055";
constexpr char kPebbleManagement[] = "https://127.0.0.1:15000";
constexpr char kStartHint[] = "start it with scripts/start-test-services";

// An empty variable counts as unset, so the CA path never starts at the filesystem root by
// accident.
std::string StateDir() {
  const char* dir = std::getenv("KESTOVAN_TEST_STATE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/lib/kestovan-test";
}

Result<http::Response> Get(const std::string& url) {
  http::Request request;
  request.url = url;
  request.ca_file = Acme().caFile;
  request.timeout = std::chrono::seconds(10);
  return http::Do(Context::Background(), request);
}

// A transport error and any status but 200 both come back as a failure, so callers need only test
// the result.
Result<> Manage(const std::string& path, const nlohmann::json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(kManagement) + path;
  request.body = body.dump();
  request.timeout = std::chrono::seconds(10);
  auto response = http::Do(Context::Background(), request);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Failf("challtestsrv {}: {}", path, response->Status());
  return {};
}

}  // namespace

AcmePeers Acme() {
  return {"https://127.0.0.1:14000/dir", StateDir() + "/pebble/ca.pem", "127.0.0.1:8053"};
}

std::optional<std::string> AcmeMissing() {
  if (access(Acme().caFile.c_str(), R_OK) != 0) {
    return fmt::format("no ACME test CA at {}; {}", Acme().caFile, kStartHint);
  }
  auto dir = Get(Acme().directoryUrl);
  if (!dir || dir->status != 200) {
    return fmt::format("pebble does not answer at {}; {}", Acme().directoryUrl, kStartHint);
  }
  // Clearing a record under a name UniqueDomain cannot produce exercises the management port
  // without disturbing a test's records.
  if (auto probe = ClearTxt("kestovan-probe."); !probe) {
    return fmt::format("pebble-challtestsrv does not answer ({}); {}", probe.error(), kStartHint);
  }
  return std::nullopt;
}

// Zero padding keeps the label at 17 characters: draws 0x1f and 0xabcdef01 give t0000001fabcdef01.
std::string UniqueDomain() {
  std::random_device random;
  return fmt::format("t{:08x}{:08x}.kestovan.test", random(), random());
}

Result<> SetTxt(const std::string& host, const std::string& value) {
  return Manage("/set-txt", {{"host", host}, {"value", value}});
}
Result<> ClearTxt(const std::string& host) { return Manage("/clear-txt", {{"host", host}}); }
Result<> SetCname(const std::string& host, const std::string& target) {
  return Manage("/set-cname", {{"host", host}, {"target", target}});
}
Result<> ClearCname(const std::string& host) { return Manage("/clear-cname", {{"host", host}}); }

// `why` must not be null: it is written on success too, with openssl's output.
bool ChainVerifies(const std::string& chainPem, const std::string& name, std::string* why) {
  auto root = Get(std::string(kPebbleManagement) + "/roots/0");
  if (!root || root->status != 200) {
    *why = "pebble's root cannot be fetched";
    return false;
  }
  TempDir dir("kestovan-acme-chain");
  const std::string rootFile = dir / "root.pem";
  const std::string chainFile = dir / "chain.pem";
  const std::string leafFile = dir / "leaf.pem";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t leafEnd = chainPem.find(kEnd);
  if (leafEnd == std::string::npos) {
    *why = "no certificate in the chain";
    return false;
  }
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // openssl reads them.
  std::ofstream(rootFile) << root->body;
  std::ofstream(chainFile) << chainPem;
  // The leaf is cut at the first end marker, so it must come first in the chain. The whole chain
  // is passed as untrusted: it can supply intermediates, but trust comes from the root file.
  std::ofstream(leafFile) << chainPem.substr(0, leafEnd + kEnd.size()) << "\n";
  auto result = harness::RunProgram({"openssl", "verify", "-CAfile", rootFile, "-untrusted",
                                     chainFile, "-verify_hostname", name, leafFile});
  *why = result.out + result.err;
  return result.status == 0;
}

// Only the directory and the nonce get answers here; the account and order URLs are merely
// advertised.
std::string ScriptAcmeDirectory(fake::FakeOrchestrator& fake, const std::string& nonce) {
  const std::string url = fake.Url();
  fake.Route("GET", "/dir",
             fake::Reply::Json(nlohmann::json({{"newNonce", url + "/nonce"},
                                               {"newAccount", url + "/acct"},
                                               {"newOrder", url + "/order"}})
                                   .dump()));
  fake::Reply answer = fake::Reply::Status("200 OK");
  answer.headers.push_back({"Replay-Nonce", nonce});
  fake.Route("HEAD", "/nonce", answer);
  return url + "/dir";
}

// Restores the standard alphabet and the padding, so "_w" becomes "/w==" and decodes to the byte
// 0xff. Bad input marks the test failed and returns an empty string.
std::string DecodeBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  auto bytes = base64::DecodeStd(text);
  EXPECT_TRUE(bytes) << "not base64url: " << text;
  return bytes.value_or("");
}

}  // namespace kestovan::test_support
