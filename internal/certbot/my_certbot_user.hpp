// internal/certbot/my_certbot_user.hpp
//
// The ACME account of a certificate client: its key, made at start and never stored, and its
// registration, absent until the first request registers it. The e-mail is read at every
// registration. Internal to the module. Not thread-safe (the client's lock guards it).
#pragma once

#include <optional>
#include <string>

#include "internal/certbot/acme/acme_client.hpp"

namespace kestovan::certbot {

class MyCertbotUser {
 public:
  MyCertbotUser(acme::AccountKey key, std::string operationsEmail)
      : key_(std::move(key)), operationsEmail_(std::move(operationsEmail)) {}
  // CERTBOT_AUTH_EMAIL when it is set (even empty), else the operations address.
  std::string GetEmail() const;
  const std::optional<acme::Registration>& GetRegistration() const { return Registration; }
  const acme::AccountKey& GetPrivateKey() const { return key_; }

  std::optional<acme::Registration> Registration;

 private:
  acme::AccountKey key_;
  std::string operationsEmail_;
};

}  // namespace kestovan::certbot
