// internal/metadata/uuid.hpp
//
// The check for a value from outside that must be a uuid before it names something the worker
// makes (an rclone remote, a host directory): the textual form of 36 characters, five groups
// of 8, 4, 4, 4 and 12 hexadecimal digits (either case) joined by "-". Such a value holds no
// blank, line break, bracket, "/" or "..", so it is also a safe path component and INI name.
// The looser uuid form (hexadecimal digits and "-" in any order, at least one character) is
// for ids that only have to be safe where they are written (a quoted configuration text, a
// label matcher) and may come without dashes.
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::metadata {

bool IsUuid(std::string_view value);

// Succeeds for a uuid; otherwise fails with "invalid <what> <value as %q>".
Result<void> CheckUuid(std::string_view what, std::string_view value);

bool IsUuidForm(std::string_view value);

// Succeeds for a text in the uuid form; otherwise fails with "invalid <what> <value as %q>".
Result<void> CheckUuidForm(std::string_view what, std::string_view value);

}  // namespace kestovan::metadata
