// internal/certbot/acme/acme_client.hpp
//
// An ACME (RFC 8555) client over the worker's HTTP transport: the directory, nonces (one
// retry per "badNonce" refusal, a few times), account registration, and the order of one
// certificate: authorizations (those already valid are skipped), the challenge a
// ChallengeSolver answers, polling that honours Retry-After within the settings' time limit,
// finalization with a new key's CSR, and the download of the certificate with its issuer
// chain.
//
// Requests are flattened JWS signed with the account key: with the key itself ("jwk") for the
// account request, with the account URL ("kid") after. Nothing here logs a key, a request
// body or a URL of the authority; error texts name the step ("finalize", "authorization"),
// never the URL, since order and authorization URLs carry the authority's tokens. TLS peers
// are always verified; `caFile` adds trust anchors for the authority.
//
// A Client serves one caller at a time (callers hold their own lock); Registrations and
// Certificates are plain values.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certbot/acme/account_key.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::acme {

struct Settings {
  std::string directoryUrl;
  std::string caFile;  // PEM trust anchors for the authority besides the system's; may be empty
  // How long one authorization or the order may take to become final once asked.
  std::chrono::milliseconds certificateTimeout = std::chrono::seconds(30);
};

// The answer to one kind of challenge. Present makes the answer to `token` visible for
// `domain` (the authorization's identifier: the name without any "*."), CleanUp removes it;
// CleanUp follows every Present, a failed one too.
class ChallengeSolver {
 public:
  virtual ~ChallengeSolver() = default;
  virtual std::string_view ChallengeType() const = 0;  // "dns-01", "http-01"
  virtual Result<> Present(const std::string& domain, const std::string& token,
                           const std::string& keyAuth) = 0;
  virtual Result<> CleanUp(const std::string& domain, const std::string& token,
                           const std::string& keyAuth) = 0;
};

// The account's registration resource.
struct Registration {
  std::string accountUrl;  // the "kid" of later requests
  std::string status;      // "valid"
};

struct Certificate {
  std::string domain;    // the name ordered ("*.example.com" for a wildcard)
  std::string chainPem;  // the certificate followed by its issuers
  std::string keyPem;    // its private key (see certificate_key.hpp); a secret
};

class Client {
 public:
  // Fetches the directory; fails when the authority cannot be reached or answers no directory.
  static Result<std::unique_ptr<Client>> Connect(const Context& ctx, Settings settings,
                                                 AccountKey key);

  // Creates the account (or finds the one of this key), agreeing to the terms of service.
  // An empty `email` sends no contact.
  Result<Registration> Register(const Context& ctx, const std::string& email);

  // Orders a certificate for `name` under `account` and answers its challenges with `solver`.
  Result<Certificate> Obtain(const Context& ctx, const Registration& account,
                             const std::string& name, ChallengeSolver& solver);

  const AccountKey& key() const { return key_; }

 private:
  struct Answer {
    http::Response response;
    nlohmann::json body;  // null when the answer is no JSON (the certificate)
  };
  // Who signs a request: the key itself (no account yet) or the account URL.
  using Signer = std::optional<std::string>;

  Client(Settings settings, AccountKey key)
      : settings_(std::move(settings)), key_(std::move(key)) {}

  Result<Answer> Post(const Context& ctx, std::string_view step, const std::string& url,
                      const std::string& payload, const Signer& kid, bool wantPem = false);
  Result<std::string> Nonce(const Context& ctx);
  Result<nlohmann::json> PollUntilFinal(const Context& ctx, std::string_view step,
                                        const std::string& url, const Signer& kid,
                                        std::string_view pendingStatuses);
  Result<> Authorize(const Context& ctx, const Signer& kid, const std::string& url,
                     ChallengeSolver& solver);
  http::Request BaseRequest(std::string method, std::string url) const;

  Settings settings_;
  AccountKey key_;
  std::string newNonceUrl_, newAccountUrl_, newOrderUrl_;
  std::optional<std::string> nonce_;  // the newest unused Replay-Nonce
};

}  // namespace kestovan::acme
