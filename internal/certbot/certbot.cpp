#include "internal/certbot/certbot.hpp"

#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/certbot/acme/acme_client.hpp"
#include "internal/certbot/acme/certificate_key.hpp"
#include "internal/certbot/dns_provider.hpp"
#include "internal/certbot/http01_solver.hpp"
#include "internal/certbot/my_certbot_user.hpp"
#include "internal/metadata/env.hpp"
#include "internal/orchestrator/client.hpp"

namespace kestovan::certbot {

namespace {

constexpr int kMaxAliasHops = 8;
constexpr std::string_view kWildcardPrefix = "*.";

std::string_view WithoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string WithoutWildcard(const std::string& domain) {
  return domain.starts_with(kWildcardPrefix) ? domain.substr(kWildcardPrefix.size()) : domain;
}

class Facade : public OrchestratorClient {
 public:
  Result<> UpdateDnsCertbotJob(const Context& ctx,
                               const openapi::UpdateDnsCertbotJobRequest& request) override {
    return facade_.UpdateDnsCertbotJob(ctx, request);
  }

 private:
  orchestrator::Client facade_;
};

}  // namespace

Deployment LoadDeployment() {
  Deployment deployment;
  deployment.DirectoryUrl = metadata::GetEnvOrDefault("KESTOVAN_ACME_DIRECTORY_URL", "");
  deployment.CaFile = metadata::GetEnvOrDefault("KESTOVAN_ACME_CA_FILE", "");
  deployment.OperationsEmail = metadata::GetEnvOrDefault("KESTOVAN_OPERATIONS_EMAIL", "");
  deployment.DnsServer = metadata::GetEnvOrDefault("KESTOVAN_DNS_RESOLVER", "");
  return deployment;
}

std::shared_ptr<OrchestratorClient> FacadeOrchestrator() { return std::make_shared<Facade>(); }

std::string MyCertbotUser::GetEmail() const {
  return metadata::GetEnvOrDefault("CERTBOT_AUTH_EMAIL", operationsEmail_);
}

struct Client::Impl {
  // The solver of one request, after the resolver's own checks.
  Result<std::unique_ptr<acme::ChallengeSolver>> SolverFor(const std::string& domain,
                                                           const std::string& lbDns,
                                                           const std::string& jobName,
                                                           const std::string& jobId,
                                                           const std::string& jwt) const;
  Result<> CheckAlias(const std::string& domain, const std::string& lbDns) const;
  Result<> Report(const acme::Certificate& certificate, const std::string& domain,
                  const std::string& jobName, const std::string& jobId,
                  const std::string& jwt) const;
  Result<> Generate(const std::string& domain, const std::string& lbDns, const std::string& jobName,
                    const std::string& jobId, const std::string& jwt, bool wildcard);

  const Settings settings;
  const Deployment deployment;
  const std::unique_ptr<acme::Client> acme;
  MyCertbotUser myCertbotUser;
  const std::shared_ptr<OrchestratorClient> orchestrator;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> NewCertbotClient(Settings settings,
                                                 std::shared_ptr<OrchestratorClient> orchestrator,
                                                 Deployment deployment) {
  auto key = acme::AccountKey::Generate();
  if (!key) {
    log::Printf("[CERTBOT] Generate Key Error: {}", key.error());
    return Fail(key.error());
  }
  MyCertbotUser user(std::move(*key), deployment.OperationsEmail);
  acme::Settings acmeSettings{deployment.DirectoryUrl, deployment.CaFile,
                              deployment.CertificateTimeout};
  auto acme =
      acme::Client::Connect(Context::Background(), std::move(acmeSettings), user.GetPrivateKey());
  if (!acme) {
    log::Printf("[CERTBOT] NewClient Error: {}", acme.error());
    return Fail(acme.error());
  }
  auto impl = std::unique_ptr<Client::Impl>(
      new Client::Impl{std::move(settings), std::move(deployment), std::move(*acme),
                       std::move(user), std::move(orchestrator)});
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<> Client::Impl::CheckAlias(const std::string& domain, const std::string& lbDns) const {
  log::Printf("[CERTBOT] Check DNS records: is domain {} a DNS alias to environment LBs ({}) ?",
              domain, lbDns);
  const Resolver resolver(deployment.DnsServer);
  // Customers often alias through names of their own (customer -> www -> load balancer):
  // any name of the chain may be the load balancer's.
  std::string name = domain;
  std::string found;
  for (int hop = 0; hop < kMaxAliasHops; ++hop) {
    auto target = resolver.LookupCNAME(name);
    if (!target) {
      if (hop > 0) break;
      log::Printf("[CERTBOT] CNAME lookupError: {}", target.error());
      return Fail(target.error());
    }
    found = *target;
    if (WithoutFinalDot(found) == WithoutFinalDot(lbDns)) return {};
    name = found;
  }
  log::Printf(
      "[CERTBOT] DNS configuration for {} is not correct (required CNAME to {} - found CNAME to "
      "{})",
      domain, lbDns, found);
  return Fail(Error("Cannot configure HTTP01 acme challenge: Domain resolution is not OK"));
}

Result<std::unique_ptr<acme::ChallengeSolver>> Client::Impl::SolverFor(
    const std::string& domain, const std::string& lbDns, const std::string& jobName,
    const std::string& jobId, const std::string& jwt) const {
  if (settings.Resolver == kResolverDns01) {
    return std::make_unique<CustomDNSProvider>(
        settings.EnvironmentGroupUuid, jobId, jobName, jwt, Resolver(deployment.DnsServer),
        PropagationWait{deployment.TxtAttempts, deployment.TxtPause});
  }
  if (settings.Resolver == kResolverHttp01) {
    if (auto alias = CheckAlias(domain, lbDns); !alias) return Fail(alias.error());
    return std::make_unique<Http01Solver>();
  }
  log::Printf("[CERTBOT] Invalid resolver: {}", settings.Resolver);
  return Failf("Invalid resolver: {}", settings.Resolver);
}

Result<> Client::Impl::Report(const acme::Certificate& certificate, const std::string& domain,
                              const std::string& jobName, const std::string& jobId,
                              const std::string& jwt) const {
  auto expiry = acme::ReadCertificateExpiry(certificate.chainPem);
  if (!expiry) {
    if (expiry.error().problem == acme::CertificateProblem::kNoPem) {
      log::Print("[CERTBOT] Failed to parse certificate PEM");
      return Fail(Error("Failed to parse certificate PEM"));
    }
    log::Printf("[CERTBOT] unable to parse certbot certificates: {}", expiry.error().error);
    return Fail(expiry.error().error);
  }
  log::Printf("[CERTBOT] Certificate Created for {} => save to orchestrator", certificate.domain);

  openapi::UpdateDnsCertbotJobRequest request;
  request.Jwt = jwt;
  request.JobId = jobId;
  request.JobName = jobName;
  request.EnvironmentGroupUuid = settings.EnvironmentGroupUuid;
  request.X509Certificate.ExpiresAt = *expiry;
  request.X509Certificate.Domain = WithoutWildcard(domain);
  request.X509Certificate.Certificate = base64::EncodeStd(certificate.chainPem);
  request.X509Certificate.Certkey = base64::EncodeStd(certificate.keyPem);
  if (auto sent = orchestrator->UpdateDnsCertbotJob(Context::Background(), request); !sent) {
    log::Printf("[CERTBOT] Error updating certificate: {}", sent.error());
    return sent;
  }
  return {};
}

Result<> Client::Impl::Generate(const std::string& domain, const std::string& lbDns,
                                const std::string& jobName, const std::string& jobId,
                                const std::string& jwt, bool wildcard) {
  log::Printf("[CERTBOT] Generate Certificate for domain {}", domain);
  auto solver = SolverFor(domain, lbDns, jobName, jobId, jwt);
  if (!solver) return Fail(solver.error());

  if (!myCertbotUser.GetRegistration()) {
    auto registration = acme->Register(Context::Background(), myCertbotUser.GetEmail());
    if (!registration) {
      log::Printf("[CERTBOT] Registration Error: {}", registration.error());
      return Fail(registration.error());
    }
    myCertbotUser.Registration = std::move(*registration);
  }

  const std::string name = wildcard ? std::string(kWildcardPrefix) + domain : domain;
  auto certificate =
      acme->Obtain(Context::Background(), *myCertbotUser.GetRegistration(), name, **solver);
  if (!certificate) {
    log::Printf("[CERTBOT] Certificate Obtain Error: {}", certificate.error());
    return Fail(certificate.error());
  }
  return Report(*certificate, domain, jobName, jobId, jwt);
}

Result<> Client::GenerateCertificate(const std::string& domain, const std::string& lbDns,
                                     const std::string& jobName, const std::string& jobId,
                                     const std::string& jwt, bool wildcard) {
  std::lock_guard lock(mu_);
  return impl_->Generate(domain, lbDns, jobName, jobId, jwt, wildcard);
}

}  // namespace kestovan::certbot
