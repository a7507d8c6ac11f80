/*
 * Makes P-256 account keys with OpenSSL and signs requests with them. Generate reads the public
 * coordinates once and derives the JWK and its thumbprint from them, so both stay fixed for the
 * key's life. Sign encodes header and payload, signs the joined text and repacks OpenSSL's
 * signature for JWS. Coordinates and signature halves both pass through FixedWidth, which keeps
 * their leading zeros.
 */
#include "internal/certbot/acme/account_key.hpp"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <array>

#include "internal/base/base64.hpp"
#include "internal/certbot/acme/openssl_util.hpp"

namespace kestovan::acme {

namespace {

constexpr size_t kCoordinateSize = 32;  // P-256

std::string B64Url(std::string_view bytes) { return base64::EncodeUrl(bytes, /*pad=*/false); }

// `n` as a big-endian number of exactly kCoordinateSize bytes.
Result<std::string> FixedWidth(const BIGNUM* n) {
  std::string out(kCoordinateSize, '\0');
  // Pads with leading zero bytes: a number below 2^248 needs only 31 bytes or fewer, and without
  // the padding the r||s split would shift. A number too large for 32 bytes gives -1.
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), kCoordinateSize) < 0) {
    return Fail(OpenSslError("ES256 number"));
  }
  return out;
}

Result<std::string> Coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  // `raw` starts null so that OpenSSL allocates the number; the caller then owns it, hence the
  // wrapper right after.
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return Fail(OpenSslError("account key"));
  BignumPtr n(raw);
  return FixedWidth(n.get());
}

}  // namespace

// Keeps OpenSSL types out of the header. Copies of an AccountKey share one Key through the
// shared_ptr.
struct AccountKey::Key {
  PkeyPtr pkey;
};

AccountKey::AccountKey(std::shared_ptr<const Key> key, nlohmann::json jwk, std::string thumbprint)
    : key_(std::move(key)), jwk_(std::move(jwk)), thumbprint_(std::move(thumbprint)) {}

Result<AccountKey> AccountKey::Generate() {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return Fail(OpenSslError("generate account key"));
  auto x = Coordinate(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return Fail(x.error());
  auto y = Coordinate(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return Fail(y.error());
  // Sorted members without blanks: exactly the form RFC 7638 hashes.
  nlohmann::json jwk = {{"crv", "P-256"}, {"kty", "EC"}, {"x", B64Url(*x)}, {"y", B64Url(*y)}};
  // The hash covers the whole dump, so adding a member to `jwk` would change the thumbprint and
  // with it every key authorization.
  std::string thumbprint = Sha256Base64Url(CompactJson(jwk));
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return AccountKey(std::move(key), std::move(jwk), std::move(thumbprint));
}

Result<std::string> AccountKey::Sign(nlohmann::json protectedHeader,
                                     std::string_view payload) const {
  // The header is a by-value copy, so the caller's object stays as it was; an "alg" already in it
  // is overwritten.
  protectedHeader["alg"] = "ES256";
  const std::string protected64 = B64Url(CompactJson(protectedHeader));
  const std::string payload64 = B64Url(payload);
  const std::string input = protected64 + "." + payload64;

  MdCtxPtr md(EVP_MD_CTX_new());
  size_t derSize = 0;
  // With a null output the first EVP_DigestSign only reports the largest possible size. The second
  // one signs and sets derSize to the real length, which can be smaller, so the decoding below
  // goes by derSize and not by der.size().
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &derSize,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpenSslError("sign request"));
  }
  std::string der(derSize, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpenSslError("sign request"));
  }
  // OpenSSL gives a DER ECDSA-Sig-Value; JWS wants the two numbers side by side.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)));
  if (!sig) return Fail(OpenSslError("sign request"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from `sig`: they must not be freed, and `sig` has to outlive their use.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  auto rBytes = FixedWidth(r);
  if (!rBytes) return Fail(rBytes.error());
  auto sBytes = FixedWidth(s);
  if (!sBytes) return Fail(sBytes.error());

  nlohmann::json jws = {
      {"protected", protected64}, {"payload", payload64}, {"signature", B64Url(*rBytes + *sBytes)}};
  return CompactJson(jws);
}

std::string Sha256Base64Url(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return B64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string CompactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestovan::acme
