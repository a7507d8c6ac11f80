// internal/certbot/resolver.hpp
//
// The DNS look-ups of the certificate client, through libresolv: the TXT records of a name
// (DNS-01 propagation) and the CNAME chain of a domain (the HTTP-01 alias check). By default
// the system's resolver configuration is used; a server "A.B.C.D:PORT" (the deployment
// setting KESTOVAN_DNS_RESOLVER) asks that server alone.
//
// Error texts: "lookup <name>: no such host" (the name does not exist), "lookup <name>: no
// <TXT|CNAME> record" (both of kind not found), "lookup <name>: server misbehaving" (anything
// else).
// Thread-safe: every look-up uses a resolver state of its own.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::certbot {

class Resolver {
 public:
  // `server` empty: the system's configuration. Anything else must be an IPv4 address with a
  // port; a malformed one makes every look-up fail naming it.
  explicit Resolver(std::string server = "") : server_(std::move(server)) {}

  // Each TXT record's character-strings joined into one text.
  Result<std::vector<std::string>> LookupTXT(const std::string& name) const;
  // The target of the CNAME record of `name`, fully qualified (ending in ".").
  Result<std::string> LookupCNAME(const std::string& name) const;

 private:
  std::string server_;
};

}  // namespace kestovan::certbot
