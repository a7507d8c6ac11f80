/*
 * Computes SHA-256 through OpenSSL, remembering a failure at any step in ok_ so that HexDigest
 * reports it at the end.
 */
#include "internal/utils/digest/sha256.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/base/sys_text.hpp"

namespace kestovan::digest {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

// The short circuit keeps a null context away from OpenSSL and makes the first failure stick.
void Sha256::Update(const void* data, size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

Result<std::string> Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
    return Failf("sha256: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High four bits first: the byte 0xba becomes "ba".
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<std::string> Sha256OfFile(int fd, const std::string& path) {
  Sha256 sha;
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    // pread takes its own offset, so the descriptor's position neither matters nor moves; an
    // interrupted read is retried at the same offset.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    if (n == 0) break;
    sha.Update(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return sha.HexDigest();
}

}  // namespace kestovan::digest
