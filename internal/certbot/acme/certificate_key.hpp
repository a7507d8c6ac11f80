// internal/certbot/acme/certificate_key.hpp
//
// The key of an issued certificate and the request (CSR) that asks for it: a new RSA-2048 key
// per certificate, kept as PEM of type "RSA PRIVATE KEY" (PKCS#1, the form stored and handed
// to the load balancers), and a PKCS#10 request signed with SHA-256 whose subject alternative
// names are the names ordered (the common name is the first one when it fits in 64 bytes).
// Also reads back what the authority issued: the first PEM block of a chain as an X.509
// certificate and its end of validity.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::acme {

struct CertificateRequest {
  std::string keyPem;  // the private key; a secret, never logged
  std::string csrDer;  // the request, DER
};

Result<CertificateRequest> MakeCertificateRequest(const std::vector<std::string>& names);

// Why ReadCertificateExpiry failed: no PEM block at all, or a block that is no certificate.
enum class CertificateProblem { kNoPem, kNotX509 };
struct CertificateError {
  CertificateProblem problem;
  Error error;
};

// The end of validity, in seconds since 1970-01-01 UTC, of the first PEM block of `pem`.
std::expected<int64_t, CertificateError> ReadCertificateExpiry(const std::string& pem);

}  // namespace kestovan::acme
