#include "internal/docker/proxy/tls_pair.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/text.hpp"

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

// Ends a PEM reading loop, which stops at the end of the text or at a block that does not
// decode: the latter fails as `what`. Empties the thread's queue either way.
Result<void> PemReadingEnded(std::string_view what) {
  const unsigned long end = ERR_peek_last_error();
  if (end != 0 && ERR_GET_REASON(end) != PEM_R_NO_START_LINE) return OpenSslFailure(what);
  ERR_clear_error();
  return {};
}

// Refuses a passphrase prompt: the proxy has none to give either.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The type names of the PEM blocks of `pem` ("CERTIFICATE", "PRIVATE KEY", ...) in order. Text
// outside the blocks is skipped, as PEM allows. A block that does not decode fails as `what`.
Result<std::vector<std::string>> PemBlockNames(std::string_view pem, std::string_view what) {
  ERR_clear_error();
  BioPtr bio = ReadOnly(pem);
  std::vector<std::string> names;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &size) == 1) {
    names.emplace_back(name);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, size);  // it may be a key
  }
  if (auto ended = PemReadingEnded(what); !ended) return Fail(ended.error());
  return names;
}

bool IsPrivateKeyBlock(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY",
                                                "ENCRYPTED PRIVATE KEY"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

// haproxy reads the first private key of the file it is given, which holds the chain and then
// the key: a key anywhere in the chain, or a second one in the key, would be the one it takes.
// So the chain holds certificates only, and the key one private key, optionally after the
// curve's parameters as `openssl ecparam -genkey` writes them.
Result<void> CheckBlocks(std::string_view chain, std::string_view key) {
  auto chainBlocks = PemBlockNames(chain, "failed to parse certificate");
  if (!chainBlocks) return Fail(chainBlocks.error());
  for (const std::string& name : *chainBlocks) {
    if (name != "CERTIFICATE") return Failf("certificate holds a {} block", text::Quote(name));
  }
  auto keyBlocks = PemBlockNames(key, "failed to parse private key");
  if (!keyBlocks) return Fail(keyBlocks.error());
  std::span<const std::string> keys = *keyBlocks;
  if (!keys.empty() && keys.front() == "EC PARAMETERS") keys = keys.subspan(1);
  for (const std::string& name : keys) {
    if (!IsPrivateKeyBlock(name)) return Failf("private key holds a {} block", text::Quote(name));
  }
  if (keys.size() > 1) return Failf("private key holds {} keys", keys.size());
  return {};
}

}  // namespace

Result<void> CheckTlsPair(std::string_view chain, std::string_view key) {
  if (auto blocks = CheckBlocks(chain, key); !blocks) return blocks;
  BioPtr chainBio = ReadOnly(chain);
  X509Ptr leaf(nullptr, &X509_free);
  while (X509* read = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
    if (!leaf) {
      leaf.reset(read);
    } else {
      X509_free(read);
    }
  }
  if (auto ended = PemReadingEnded("failed to parse certificate"); !ended) return ended;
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
