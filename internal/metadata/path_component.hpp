// internal/metadata/path_component.hpp
//
// The one check for a value from outside (a container name, a job id, a volume name) that is
// about to become a single component of a path under one of the worker's directories. Only
// the container engine's own name grammar is accepted, [a-zA-Z0-9][a-zA-Z0-9_.-]*, which
// leaves out the empty text, ".", "..", "/" and NUL: such a value can neither climb out of the
// directory it is joined to nor name the directory itself. Run it before any path is built.
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::metadata {

// Succeeds when `value` may be used as one path component; otherwise fails with
// "invalid <what> <value as %q>", for example `invalid container name "../etc"`.
Result<void> CheckPathComponent(std::string_view what, std::string_view value);

}  // namespace kestovan::metadata
