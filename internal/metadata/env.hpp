// internal/metadata/env.hpp
//
// The rule by which the worker's settings with a built-in default (directories, host scripts,
// image names, socket paths, e-mail addresses) read the environment: a variable that is set
// wins even when it is empty; the default is used only when the variable is not set at all.
// (Command-line option variables follow another rule: there an empty variable does not count.)
// Reads the process environment; call it before other threads may change the environment.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::metadata {

std::string GetEnvOrDefault(const std::string& name, std::string_view fallback);

}  // namespace kestovan::metadata
