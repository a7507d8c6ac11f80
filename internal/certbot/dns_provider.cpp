#include "internal/certbot/dns_provider.hpp"

#include <algorithm>

#include "internal/base/log.hpp"
#include "internal/orchestrator/client.hpp"

namespace kestovan::certbot {

namespace {

constexpr char kRecordNotFound[] = "_acme-challenge TXT Record not found.";

std::string RecordName(const std::string& domain) { return "_acme-challenge." + domain + "."; }

}  // namespace

Result<> CustomDNSProvider::Publish(const std::string& fqdn, const std::string& value) const {
  auto client = orchestrator::GetOrchestratorClient();
  if (!client) return Fail(client.error());
  openapi::UpdateDnsCertbotJobRequest request;
  request.Jwt = Jwt;
  request.JobId = JobId;
  request.JobName = JobName;
  request.EnvironmentGroupUuid = EnvironmentGroupUuid;
  request.AcmeChallenge.Fqdn = fqdn;
  request.AcmeChallenge.Value = value;
  return (*client)->EnvironmentsApi.UpdateDnsCertbotJob(Context::Background(), request);
}

Result<> CustomDNSProvider::Present(const std::string& domain, const std::string&,
                                    const std::string& keyAuth) {
  const std::string fqdn = RecordName(domain);
  const std::string value = acme::Sha256Base64Url(keyAuth);
  if (auto sent = Publish(fqdn, value); !sent) {
    log::Printf("[CERTBOT] Error updating DnsCertbotJob: {}", sent.error());
    return sent;
  }
  log::Printf("[CERTBOT] Wait for DNS Update propagation TXT {} = {}", fqdn, value);
  return retry::OnError(wait_.attempts, wait_.pause, [&]() -> Result<> {
    auto records = resolver_.LookupTXT(fqdn);
    if (!records) {
      log::Printf("[CERTBOT] lookupError: {}", records.error());
      return Fail(records.error());
    }
    if (std::find(records->begin(), records->end(), value) != records->end()) {
      log::Print("[CERTBOT] _acme-challenge TXT Record found.");
      return {};
    }
    log::Printf("[CERTBOT] {}", kRecordNotFound);
    return Fail(Error(kRecordNotFound));
  });
}

Result<> CustomDNSProvider::CleanUp(const std::string& domain, const std::string&,
                                    const std::string&) {
  if (auto sent = Publish(RecordName(domain), ""); !sent) {
    log::Printf("[CERTBOT] Error clean up DnsCertbotJob: {}", sent.error());
    return sent;
  }
  return {};
}

}  // namespace kestovan::certbot
