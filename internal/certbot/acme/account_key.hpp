// internal/certbot/acme/account_key.hpp
//
// An ACME account key (ECDSA on P-256) and the JSON Web Signatures made with it (RFC 7515,
// flattened form, algorithm ES256 with the signature as r||s, 32 bytes each). The key lives
// in memory only; nothing here writes or shows the private half. The public half is given as
// a JWK {"crv","kty","x","y"} with its RFC 7638 thumbprint, the account's part of every key
// authorization.
// Immutable once made; thread-safe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::acme {

class AccountKey {
 public:
  // A new random key.
  static Result<AccountKey> Generate();

  // The public key as a JWK: {"crv":"P-256","kty":"EC","x":...,"y":...}.
  const nlohmann::json& Jwk() const { return jwk_; }
  // base64url(SHA-256(the JWK's members in lexical order, no blanks)), unpadded.
  const std::string& Thumbprint() const { return thumbprint_; }

  // The flattened JWS {"protected","payload","signature"} of `payload` (sent as given; the
  // empty text makes a POST-as-GET) under `protectedHeader`, to which "alg" is added.
  Result<std::string> Sign(nlohmann::json protectedHeader, std::string_view payload) const;

 private:
  struct Key;
  AccountKey(std::shared_ptr<const Key> key, nlohmann::json jwk, std::string thumbprint);

  std::shared_ptr<const Key> key_;
  nlohmann::json jwk_;
  std::string thumbprint_;
};

// base64url(SHA-256(bytes)), unpadded.
std::string Sha256Base64Url(std::string_view bytes);

// The compact JSON text of `value` (members sorted, no blanks), the form of every request
// body and header. Never throws: bytes that are not UTF-8 become U+FFFD.
std::string CompactJson(const nlohmann::json& value);

}  // namespace kestovan::acme
