/*
 * Checks the account key from the outside: signatures are verified with a public key rebuilt from
 * the JWK alone, so a wrong coordinate, signature layout or signing input makes the test fail.
 * PublicKeyOf turns the JWK into an OpenSSL key, and Verifies uses it on a signature converted
 * back to DER. The tests also compare the thumbprint with a hand-written canonical text and check
 * that two keys differ.
 */
#include "internal/certbot/acme/account_key.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "internal/certbot/acme/openssl_util.hpp"
#include "tests/support/acme_peers/acme_peers.hpp"

namespace kestovan::acme {
namespace {

using nlohmann::json;

// The public key rebuilt from the JWK alone, as the authority does.
PkeyPtr PublicKeyOf(const json& jwk) {
  // The byte 0x04 marks an uncompressed point; x and y follow, 65 bytes in all when each has its
  // 32.
  std::string point =
      "\x04" + test_support::DecodeBase64Url(jwk["x"]) + test_support::DecodeBase64Url(jwk["y"]);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder refers to the pushed strings without copying them, so `point` must live until this
  // call.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  // `key` is still null if the import failed; Verifies tests for that before using it.
  return PkeyPtr(key);
}

// Verifies an r||s signature by turning it back into DER.
bool Verifies(const json& jwk, const std::string& input, const std::string& signature) {
  // Must come first, because the two halves are read through a raw pointer, 32 bytes each.
  if (signature.size() != 64) return false;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  // ECDSA_SIG_set0 takes ownership of both numbers, so they are not freed here.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // A null `der` makes OpenSSL allocate the buffer, which is why it is released with OPENSSL_free.
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  PkeyPtr key = PublicKeyOf(jwk);
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok =
      key && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, derSize, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(AccountKeyTest, SignsFlattenedEs256ThatTheJwkVerifies) {
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key) << key.error().message();
  const json& jwk = key->Jwk();
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(test_support::DecodeBase64Url(jwk["x"]).size(), 32u);
  EXPECT_EQ(test_support::DecodeBase64Url(jwk["y"]).size(), 32u);
  // RFC 7638: the required members in lexical order, no blanks.
  const std::string canonical =
      fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", jwk["x"].get<std::string>(),
                  jwk["y"].get<std::string>());
  EXPECT_EQ(key->Thumbprint(), Sha256Base64Url(canonical));

  // The empty payload must still give a "payload" member, holding the empty text; the three-member
  // check below covers that.
  for (const std::string payload : {"", R"({"termsOfServiceAgreed":true})"}) {
    auto text = key->Sign({{"nonce", "n1"}, {"url", "https://ca/x"}}, payload);
    ASSERT_TRUE(text) << text.error().message();
    json jws = json::parse(*text);
    ASSERT_EQ(jws.size(), 3u) << *text;
    json header = json::parse(test_support::DecodeBase64Url(jws["protected"]));
    EXPECT_EQ(header, json({{"alg", "ES256"}, {"nonce", "n1"}, {"url", "https://ca/x"}}));
    EXPECT_EQ(test_support::DecodeBase64Url(jws["payload"]), payload);
    // The second payload has 29 bytes, two more than a multiple of 3, so padded base64 would end
    // in one "=".
    EXPECT_EQ(jws["payload"].get<std::string>().find('='), std::string::npos);
    // The input is joined from the encoded texts in the JWS, since the signature covers those and
    // not the decoded values.
    EXPECT_TRUE(
        Verifies(jwk, jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>(),
                 test_support::DecodeBase64Url(jws["signature"])));
  }
}

TEST(AccountKeyTest, EachKeyIsNew) {
  auto a = AccountKey::Generate();
  auto b = AccountKey::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Thumbprint(), b->Thumbprint());
}

}  // namespace
}  // namespace kestovan::acme
