// internal/docker/container/host_files.hpp
//
// The few file-system operations the container engine module makes on the host (hash files,
// service files, volume directories, their removal), with errors in the system's own form:
// "<op> <path>: <reason>", for example "open /data/containers/x/hash: no such file or
// directory". Paths are used as given: callers check every outside value that became a
// component with metadata::CheckPathComponent first. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
// MakeDirectories, which callers of these operations use for the folders they need.
#include "internal/base/host_fs.hpp"

namespace kestovan::docker {

// Creates or truncates `path` and writes `content`. A new file gets `mode` (less the umask),
// an existing one keeps its own. A symbolic link in the last place is refused rather than
// followed.
Result<> WriteHostFile(const std::string& path, std::string_view content, mode_t mode);

Result<std::string> ReadHostFile(const std::string& path);

// Deletes a file; a missing one is no error.
Result<> RemoveHostFile(const std::string& path);

// Deletes `path` with everything under it, without following symbolic links; a missing path
// is no error.
Result<> RemoveHostTree(const std::string& path);

}  // namespace kestovan::docker
