#include "internal/certbot/acme/openssl_util.hpp"

#include <openssl/err.h>

namespace kestovan::acme {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}: unknown failure", what);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Errorf("{}: {}", what, reason);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace kestovan::acme
