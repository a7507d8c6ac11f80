// internal/docker/engine/registry_auth.hpp
//
// The credential record the engine takes with an image pull (X-Registry-Auth): the JSON object
// {"username", "password", "serveraddress"}, each member left out when empty, in URL-safe
// Base64 with padding. The encoded text carries the password: it goes into the pull request
// and nowhere else (never into a log line).
#pragma once

#include <string>

namespace kestovan::docker {

struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string ServerAddress;
};

std::string EncodeAuthConfig(const AuthConfig& auth);

}  // namespace kestovan::docker
