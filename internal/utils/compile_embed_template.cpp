#include "internal/utils/compile_embed_template.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/log.hpp"
#include "internal/utils/texttemplate/template.hpp"

namespace kestovan::utils {
namespace {

// "open /x: permission denied", as the system's file errors read.
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Errorf("{} {}: {}", op, path, reason);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }

  void Update(const void* data, size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }

  // 64 lower-case hexadecimal digits.
  Result<std::string> HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
      return Failf("sha256: digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure that a destructor would have to drop.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

enum class BaseFailure { kNone, kOpen, kRead };

// The checksum of the base file; empty when it does not exist.
Result<std::string> BaseChecksum(const std::string& path, BaseFailure* failure) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    *failure = BaseFailure::kOpen;
    return Fail(PathError("open", path, errno));
  }
  Sha256 sha;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *failure = BaseFailure::kRead;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(buf, static_cast<size_t>(n));
  }
  auto digest = sha.HexDigest();
  if (!digest) *failure = BaseFailure::kRead;
  return digest;
}

Result<void> WriteDestination(const std::string& path, std::string_view bytes, FileMode mode) {
  const mode_t create_mode = mode == FileMode::kSecret ? 0600 : 0666;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  // An existing secret file may have been created wider; narrow it before the secret is in it.
  if (mode == FileMode::kSecret && ::fchmod(fd.get(), 0600) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Fail(PathError("close", path, errno));
  return {};
}

}  // namespace

Result<bool> CompileEmbedTemplate(const embed::FileSet& fileSet, std::string_view templateName,
                                  const std::string& basePath, const std::string& destPath,
                                  const texttemplate::Value& variables, FileMode mode) {
  // 1. Parse.
  Result<texttemplate::Template> parsed =
      Failf("template: pattern matches no files: `{}`", templateName);
  if (auto text = fileSet.Find(templateName)) {
    parsed = texttemplate::Template::Parse(templateName, *text, {{"split", texttemplate::Split}});
  }
  if (!parsed) {
    log::Printf("Error parsing embed template file {}: {}", templateName, parsed.error());
    return Fail(parsed.error());
  }

  // 2. Checksum of what is there.
  BaseFailure failure = BaseFailure::kNone;
  auto before = BaseChecksum(basePath, &failure);
  if (!before) {
    if (failure == BaseFailure::kOpen) {
      log::Printf("Error getting base file {}: {}", basePath, before.error());
    } else {
      log::Printf("Error getting base file {} checksum: {}", basePath, before.error());
    }
    return Fail(before.error());
  }

  // 3. Render into memory.
  auto rendered = parsed->Execute(variables);
  if (!rendered) {
    log::Printf("Error executing template file {}: {}", destPath, rendered.error());
    return Fail(rendered.error());
  }

  // 4. Checksum of the rendering.
  Sha256 sha;
  sha.Update(rendered->data(), rendered->size());
  auto after = sha.HexDigest();
  if (!after) {
    log::Printf("Error getting generated {} checksum: {}", destPath, after.error());
    return Fail(after.error());
  }

  // 5. Unchanged: leave the destination alone.
  if (*before == *after) return false;

  // 6. Write in place.
  if (auto written = WriteDestination(destPath, *rendered, mode); !written) {
    return Fail(written.error());
  }
  return true;
}

}  // namespace kestovan::utils
