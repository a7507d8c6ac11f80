// internal/certbot/dns_provider.hpp
//
// The DNS-01 answer of one certificate job: the orchestrator publishes the challenge record
// in the domain's zone when told through POST "/environments/certbot" (the REST client
// itself, no extra header) under the job's identity and token. Present sends the record
// "_acme-challenge.<domain>." = base64url(SHA-256(key authorization)) and then waits until
// the resolver shows it (up to `attempts` look-ups, `pause` apart); CleanUp sends the same
// name with an empty value, which removes it.
// One challenge at a time (the certificate client's lock).
#pragma once

#include <chrono>
#include <string>

#include "internal/certbot/acme/acme_client.hpp"
#include "internal/certbot/resolver.hpp"
#include "internal/utils/retry/retry.hpp"

namespace kestovan::certbot {

// How the TXT record's publication is waited for.
struct PropagationWait {
  int attempts = 30;
  std::chrono::nanoseconds pause = std::chrono::seconds(10);
};

class CustomDNSProvider : public acme::ChallengeSolver {
 public:
  CustomDNSProvider(std::string environmentGroupUuid, std::string jobId, std::string jobName,
                    std::string jwt, Resolver resolver, PropagationWait wait)
      : EnvironmentGroupUuid(std::move(environmentGroupUuid)),
        JobId(std::move(jobId)),
        JobName(std::move(jobName)),
        Jwt(std::move(jwt)),
        resolver_(std::move(resolver)),
        wait_(wait) {}

  std::string_view ChallengeType() const override { return "dns-01"; }
  Result<> Present(const std::string& domain, const std::string& token,
                   const std::string& keyAuth) override;
  Result<> CleanUp(const std::string& domain, const std::string& token,
                   const std::string& keyAuth) override;

  const std::string EnvironmentGroupUuid;
  const std::string JobId;
  const std::string JobName;
  const std::string Jwt;  // the job's token; never logged

 private:
  Result<> Publish(const std::string& fqdn, const std::string& value) const;

  const Resolver resolver_;
  const PropagationWait wait_;
};

}  // namespace kestovan::certbot
