/*
 * Packs the non-empty credential fields into a JSON object and encodes its text.
 */
#include "internal/docker/engine/registry_auth.hpp"

#include <nlohmann/json.hpp>

#include "internal/base/base64.hpp"

namespace kestovan::docker {

std::string EncodeAuthConfig(const AuthConfig& auth) {
  // Starting from an object makes an empty record dump as {} and not null.
  nlohmann::json record = nlohmann::json::object();
  if (!auth.Username.empty()) record["username"] = auth.Username;
  if (!auth.Password.empty()) record["password"] = auth.Password;
  if (!auth.ServerAddress.empty()) record["serveraddress"] = auth.ServerAddress;
  return base64::EncodeUrl(record.dump(), true);
}

}  // namespace kestovan::docker
