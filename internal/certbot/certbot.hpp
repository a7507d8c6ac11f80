// internal/certbot/certbot.hpp
//
// The certificate client of the server role: one request at a time obtains a certificate for
// a domain from the ACME authority and sends it, with its key, to the orchestrator.
//   - Resolver "dns01": the DNS-01 challenge, published through the orchestrator under the
//     job's identity (CustomDNSProvider); wildcard names are possible.
//   - Resolver "http01": the domain must be a DNS alias of the load balancer's name (its CNAME
//     chain, at most 8 hops, reaches `lbDns`, with or without the final dot); the challenge is
//     answered on port 8888 (Http01Solver). A wrong alias fails before the authority is asked.
// The account key (P-256) is made at construction and lives in memory only; the account is
// registered at the first request and kept for the life of the process (a failed
// registration is tried again by the next request). The final report carries the chain and
// the key in padded Base64, the end of validity, and the domain without "*.".
//
// Every failure is logged with its "[CERTBOT]" line and returned. Nothing logs the account
// key, the certificate key, a JWS body, a token or an authority URL. The protocol stays
// inside the module (acme/): callers see only this header.
// Thread-safe: GenerateCertificate calls on one Client run one after the other.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::certbot {

using CertbotResolver = std::string;
inline constexpr std::string_view kResolverDns01 = "dns01";
inline constexpr std::string_view kResolverHttp01 = "http01";

struct Settings {
  std::string EnvironmentGroupUuid;
  CertbotResolver Resolver;
};

// Deployment settings, read by LoadDeployment() (each variable counts when set, even empty):
//   DirectoryUrl     KESTOVAN_ACME_DIRECTORY_URL   the authority's directory; no default
//   CaFile           KESTOVAN_ACME_CA_FILE         extra trust anchors (PEM); "" = system only
//   OperationsEmail  KESTOVAN_OPERATIONS_EMAIL     the account e-mail when CERTBOT_AUTH_EMAIL
//                                                  is unset; "" = none
//   DnsServer        KESTOVAN_DNS_RESOLVER         "A.B.C.D:PORT"; "" = the system's resolver
struct Deployment {
  std::string DirectoryUrl;
  std::string CaFile;
  std::string OperationsEmail;
  std::string DnsServer;
  // The TXT record's propagation wait: this many look-ups, this far apart.
  int TxtAttempts = 30;
  std::chrono::nanoseconds TxtPause = std::chrono::seconds(10);
  // How long the authority may take over one authorization or the order.
  std::chrono::milliseconds CertificateTimeout = std::chrono::seconds(30);
};
Deployment LoadDeployment();

// What the client needs of the orchestrator facade.
class OrchestratorClient {
 public:
  virtual ~OrchestratorClient() = default;
  virtual Result<> UpdateDnsCertbotJob(const Context& ctx,
                                       const openapi::UpdateDnsCertbotJobRequest& request) = 0;
};
// The orchestrator facade (orchestrator::Client) behind that interface.
std::shared_ptr<OrchestratorClient> FacadeOrchestrator();

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<> GenerateCertificate(const std::string& domain, const std::string& lbDns,
                               const std::string& jobName, const std::string& jobId,
                               const std::string& jwt, bool wildcard);

 private:
  struct Impl;
  friend Result<std::unique_ptr<Client>> NewCertbotClient(Settings,
                                                          std::shared_ptr<OrchestratorClient>,
                                                          Deployment);
  explicit Client(std::unique_ptr<Impl> impl);

  std::mutex mu_;  // one GenerateCertificate at a time; guards *impl_
  const std::unique_ptr<Impl> impl_;
};

// Makes the account key and fetches the authority's directory; either failure is logged
// ("[CERTBOT] Generate Key Error: %s", "[CERTBOT] NewClient Error: %s") and returned.
Result<std::unique_ptr<Client>> NewCertbotClient(
    Settings settings, std::shared_ptr<OrchestratorClient> orchestrator = FacadeOrchestrator(),
    Deployment deployment = LoadDeployment());

}  // namespace kestovan::certbot
