// internal/utils/digest/sha256.hpp
//
// SHA-256 of a stream of bytes fed piece by piece (a rendered file, a downloaded image), given
// as 64 lower-case hexadecimal digits. One object per digest; not thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace kestovan::digest {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  // Ends the digest: fails when OpenSSL failed on the way.
  Result<std::string> HexDigest();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// The digest of what the open file `fd` holds, read from its start (`path` names it in errors).
Result<std::string> Sha256OfFile(int fd, const std::string& path);

}  // namespace kestovan::digest
