#include "internal/docker/proxy/tls_pair.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kestovan::docker {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr ReadOnly(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// "`what`: <OpenSSL's reason of the oldest queued error, the cause of the others>", emptying
// the thread's queue.
std::unexpected<Error> OpenSslFailure(std::string_view what) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Failf("{}: {}", what, reason ? reason : "unknown reason");
}

// Refuses a passphrase prompt: the proxy has none to give either.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<void> CheckTlsPair(std::string_view chain, std::string_view key) {
  ERR_clear_error();
  BioPtr chainBio = ReadOnly(chain);
  X509Ptr leaf(nullptr, &X509_free);
  while (X509* read = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
    if (!leaf) {
      leaf.reset(read);
    } else {
      X509_free(read);
    }
  }
  // The reading ends at the end of the text, or at a certificate that does not parse.
  const unsigned long end = ERR_peek_last_error();
  if (end != 0 && ERR_GET_REASON(end) != PEM_R_NO_START_LINE) {
    return OpenSslFailure("failed to parse certificate");
  }
  ERR_clear_error();
  if (!leaf) return Failf("no PEM certificate found");

  BioPtr keyBio = ReadOnly(key);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr),
               &EVP_PKEY_free);
  if (!pkey) return OpenSslFailure("failed to parse private key");
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Failf("private key does not match certificate");
  }
  return {};
}

}  // namespace kestovan::docker
