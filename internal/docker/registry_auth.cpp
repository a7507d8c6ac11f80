#include "internal/docker/registry_auth.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace kestovan::docker {

std::string EncodeAuthConfig(const AuthConfig& auth) {
  nlohmann::json record = nlohmann::json::object();
  if (!auth.Username.empty()) record["username"] = auth.Username;
  if (!auth.Password.empty()) record["password"] = auth.Password;
  if (!auth.ServerAddress.empty()) record["serveraddress"] = auth.ServerAddress;
  std::string text = record.dump();

  std::string encoded(4 * ((text.size() + 2) / 3), '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  encoded.resize(static_cast<size_t>(length));
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

}  // namespace kestovan::docker
