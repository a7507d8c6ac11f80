#include "internal/orchestrator/identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <shared_mutex>

#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"

namespace kestovan::orchestrator {
namespace {

struct Identity {
  std::string orchestrator_url;
  std::string environment_group_uuid;
  std::string instance_uuid;
  std::string signature;
};

// Never destroyed: detached tasks may still read it while the process exits.
Identity& identity() {
  static Identity* value = new Identity();
  return *value;
}

struct TokenStore {
  std::shared_mutex mu;
  std::string token;  // guarded by mu
};

TokenStore& token_store() {
  static TokenStore* value = new TokenStore();
  return *value;
}

// Every byte visible ASCII: a line break or other control character would end the header line
// (the request writer then refuses every request carrying it), and a blank or a byte above
// 0x7e is not a token character either.
bool IsSendableToken(std::string_view token) {
  for (unsigned char c : token) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

void SetOrchestratorUrl(std::string url) { identity().orchestrator_url = std::move(url); }
void SetEnvironmentGroupUuid(std::string uuid) {
  identity().environment_group_uuid = std::move(uuid);
}
void SetInstanceUuid(std::string uuid) { identity().instance_uuid = std::move(uuid); }
void SetSignature(std::string signature) { identity().signature = std::move(signature); }
const std::string& GetOrchestratorUrl() { return identity().orchestrator_url; }
const std::string& GetEnvironmentGroupUuid() { return identity().environment_group_uuid; }
const std::string& GetInstanceUuid() { return identity().instance_uuid; }
const std::string& GetSignature() { return identity().signature; }

void SetJWT(std::string token) {
  if (!IsSendableToken(token)) {
    log::Print(
        "[Orchestrator] Keeping the stored token: the new one cannot be sent as a header value");
    return;
  }
  TokenStore& store = token_store();
  std::unique_lock lock(store.mu);
  store.token = std::move(token);
}

std::string GetJWT() {
  TokenStore& store = token_store();
  std::shared_lock lock(store.mu);
  return store.token;
}

std::string TokenToSend(std::string_view messageToken) {
  return IsSendableToken(messageToken) ? std::string(messageToken) : GetJWT();
}

Result<> CreateJwt(std::string_view secret) {
  if (secret.empty()) return Failf("empty signing secret");
  const std::string signing_input = base64::EncodeUrl(R"({"alg":"HS256","typ":"JWT"})", false) +
                                    "." + base64::EncodeUrl("{}", false);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_size) == nullptr) {
    return Failf("HMAC-SHA-256 signing failed");
  }
  SetJWT(signing_input + "." +
         base64::EncodeUrl(std::string_view(reinterpret_cast<const char*>(mac), mac_size), false));
  return {};
}

}  // namespace kestovan::orchestrator
