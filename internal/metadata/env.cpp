#include "internal/metadata/env.hpp"

#include <cstdlib>

namespace kestovan::metadata {

std::string GetEnvOrDefault(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace kestovan::metadata
