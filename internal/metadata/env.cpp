/*
 * Reads environment variables with a fallback and copies the value into a std::string at once,
 * because a later setenv may invalidate getenv's pointer.
 */
#include "internal/metadata/env.hpp"

#include <cstdlib>

namespace kestovan::metadata {

std::string GetEnvOrDefault(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::string ServerPrivateHost() {
  const char* forced = std::getenv("FORCE_INSTANCE_PRIVATE_HOST");
  return forced && *forced ? forced : "172.24.0.1";
}

}  // namespace kestovan::metadata
