// internal/base/host_fs.hpp
//
// Directory creation and whole-file replacement on the host, with failures in the system's own
// form "<op> <path>: <reason>" ("mkdir /data/ssh: permission denied").
//   MakeDirectories  mkdir -p: creates `path` and its missing parents with `mode` (less the
//                    umask); an existing directory is fine, anything else in its place is not.
//   ReplaceFile      writes `content` to a fresh temporary file beside `path`, gives it exactly
//                    `mode`, and renames it over `path`: a reader (a daemon that re-reads the
//                    file at any moment) sees either the old file or the whole new one, never a
//                    half-written one. The temporary file is removed on every failure.
// Thread-safe for different paths.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan {

Result<> MakeDirectories(const std::string& path, mode_t mode);

Result<> ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace kestovan
