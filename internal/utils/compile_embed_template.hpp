// internal/utils/compile_embed_template.hpp
//
// The writer of every generated configuration file: renders a built-in template and writes the
// result only when it differs (by SHA-256) from a base file, so that callers reload or restart
// their service only after a real change (one whose action failed stays owed to them:
// pending_actions.hpp). The destination is truncated and written in place,
// never replaced by a rename: configuration files are bind-mounted into containers, which
// would keep seeing the old inode. No directory is created.
//
// Modes: a new destination gets 0666 less the process umask and an existing one keeps its
// mode, except a destination that carries a secret (private key, access key, token), which is
// made 0600 on every write, whatever mode it had.
//
// Logs only the five failure texts of the steps (parse, base open, base checksum, render,
// rendering checksum); a failure to write is returned without a log line. Thread-safe for
// different destinations.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "config/file_set.hpp"
#include "internal/base/error.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::utils {

enum class FileMode {
  kShared,  // 0666 less the umask when created; an existing file keeps its mode
  kSecret,  // 0600 on every write
};

// Renders `templateName` of `fileSet` with `variables` (the template functions "split" and
// "quote" of texttemplate are available) and writes it to `destPath` when its SHA-256 differs from
// that of `basePath` (a missing base counts as different). Returns whether the destination was
// written.
Result<bool> CompileEmbedTemplate(const embed::FileSet& fileSet, std::string_view templateName,
                                  const std::string& basePath, const std::string& destPath,
                                  const texttemplate::Value& variables,
                                  FileMode mode = FileMode::kShared);

// The same with any record or map as the variables (viewed for the duration of the call).
template <class T>
requires(!std::same_as<std::remove_cvref_t<T>, texttemplate::Value>)
    Result<bool> CompileEmbedTemplate(const embed::FileSet& fileSet, std::string_view templateName,
                                      const std::string& basePath, const std::string& destPath,
                                      const T& variables, FileMode mode = FileMode::kShared) {
  return CompileEmbedTemplate(fileSet, templateName, basePath, destPath,
                              texttemplate::Value::From(variables), mode);
}

}  // namespace kestovan::utils
