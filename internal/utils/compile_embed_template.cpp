/*
 * Renders an embedded template in memory, compares the SHA-256 of the result with that of a base
 * file and writes the destination only when the two differ. CompileEmbedTemplate runs the steps in
 * order and returns at the first failure, so a template that does not parse or a base that cannot
 * be read leaves the destination untouched. The base is read before the destination is opened,
 * which matters when both paths name one file, since opening truncates it.
 */
#include "internal/utils/compile_embed_template.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/utils/digest/sha256.hpp"
#include "internal/utils/texttemplate/template.hpp"

namespace kestovan::utils {
namespace {

// Tells the caller which step of BaseChecksum failed: the Result carries only the error, while the
// two cases are logged with different texts. A failed digest counts as kRead.
enum class BaseFailure { kNone, kOpen, kRead };

// The checksum of the base file; empty when it does not exist.
Result<std::string> BaseChecksum(const std::string& path, BaseFailure* failure) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing base gives an empty string, which cannot equal a 64-digit digest, so the
    // comparison later leads to a write. A base that exists but is empty gets a real digest
    // instead.
    if (errno == ENOENT) return std::string();
    *failure = BaseFailure::kOpen;
    return Fail(OsError("open", path, errno));
  }
  std::string content;  // a configuration file: small enough to hold whole
  if (int error_number = ReadAll(fd.get(), &content); error_number != 0) {
    *failure = BaseFailure::kRead;
    return Fail(OsError("read", path, error_number));
  }
  digest::Sha256 sha;
  sha.Update(content.data(), content.size());
  auto digest = sha.HexDigest();
  if (!digest) *failure = BaseFailure::kRead;
  return digest;
}

Result<void> WriteDestination(const std::string& path, std::string_view bytes, FileMode mode) {
  const mode_t create_mode = mode == FileMode::kSecret ? 0600 : 0666;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  // An existing secret file may have been created wider; narrow it before the secret is in it.
  if (mode == FileMode::kSecret && ::fchmod(fd.get(), 0600) != 0) {
    return Fail(OsError("chmod", path, errno));
  }
  if (int error_number = WriteAll(fd.get(), bytes); error_number != 0) {
    return Fail(OsError("write", path, error_number));
  }
  // Closed by hand so that an error the system reports only at close still fails the write.
  if (int error_number = fd.Close(); error_number != 0) {
    return Fail(OsError("close", path, error_number));
  }
  return {};
}

}  // namespace

Result<bool> CompileEmbedTemplate(const embed::FileSet& fileSet, std::string_view templateName,
                                  const std::string& basePath, const std::string& destPath,
                                  const texttemplate::Value& variables, FileMode mode) {
  // 1. Parse.
  Result<texttemplate::Template> parsed =
      Failf("template: pattern matches no files: `{}`", templateName);
  // `parsed` already holds the no-match error, so an unknown name and a parse failure leave
  // through the same check below.
  if (auto text = fileSet.Find(templateName)) {
    parsed = texttemplate::Template::Parse(
        templateName, *text, {{"split", texttemplate::Split}, {"quote", texttemplate::Quote}});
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
  digest::Sha256 sha;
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
