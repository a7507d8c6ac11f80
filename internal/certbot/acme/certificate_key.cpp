#include "internal/certbot/acme/certificate_key.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/certbot/acme/openssl_util.hpp"

namespace kestovan::acme {

namespace {

constexpr size_t kMaxCommonName = 64;  // the X.520 upper bound

using ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION),
                    decltype([](auto* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); })>;

Result<std::string> PemOfKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return Fail(OpenSslError("encode certificate key"));
  }
  return BioText(bio.get());
}

Result<> AddNames(X509_REQ* req, const std::vector<std::string>& names) {
  if (!names.empty() && names.front().size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(names.front().c_str()),
                                   -1, -1, 0) != 1) {
      return Fail(OpenSslError("certificate request name"));
    }
  }
  GENERAL_NAMES* sans = GENERAL_NAMES_new();
  for (const auto& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (entry == nullptr || text == nullptr ||
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      GENERAL_NAME_free(entry);
      ASN1_IA5STRING_free(text);
      GENERAL_NAMES_free(sans);
      return Fail(OpenSslError("certificate request name"));
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(sans, entry);
  }
  ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans);
  GENERAL_NAMES_free(sans);
  if (san == nullptr || !extensions) return Fail(OpenSslError("certificate request names"));
  sk_X509_EXTENSION_push(extensions.get(), san);
  if (X509_REQ_add_extensions(req, extensions.get()) != 1) {
    return Fail(OpenSslError("certificate request names"));
  }
  return {};
}

}  // namespace

Result<CertificateRequest> MakeCertificateRequest(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return Fail(OpenSslError("generate certificate key"));
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return Fail(OpenSslError("certificate request"));
  }
  if (auto added = AddNames(req.get(), names); !added) return Fail(added.error());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail(OpenSslError("sign certificate request"));
  }
  unsigned char* der = nullptr;
  int size = i2d_X509_REQ(req.get(), &der);
  if (size <= 0) return Fail(OpenSslError("encode certificate request"));
  CertificateRequest out;
  out.csrDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  auto pem = PemOfKey(key.get());
  if (!pem) return Fail(pem.error());
  out.keyPem = std::move(*pem);
  return out;
}

std::expected<int64_t, CertificateError> ReadCertificateExpiry(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
    ERR_clear_error();
    return std::unexpected(
        CertificateError{CertificateProblem::kNoPem, Error("no PEM block found")});
  }
  const unsigned char* cursor = data;
  X509Ptr cert(d2i_X509(nullptr, &cursor, size));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    return std::unexpected(CertificateError{CertificateProblem::kNotX509,
                                            OpenSslError("x509: malformed certificate")});
  }
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) {
    return std::unexpected(
        CertificateError{CertificateProblem::kNotX509, OpenSslError("x509: malformed validity")});
  }
  return static_cast<int64_t>(timegm(&end));
}

}  // namespace kestovan::acme
