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

// The environment group server's address as this host reaches it: FORCE_INSTANCE_PRIVATE_HOST
// when set and not empty (a test or a single-host set-up), else the overlay's "172.24.0.1".
std::string ServerPrivateHost();

}  // namespace kestovan::metadata
