/*
 * Turns a certbot stream message into one keyed task per job and sees each task through its
 * certificate client. The handler filters the jobs, takes each key and hands it to the task
 * starter, then returns without waiting for certificates. In the task, runJob chooses a client,
 * holds that client's lock for the call and deals with the outcome when it is a failure.
 */
#include "internal/workers/serverworker/certificate_jobs.hpp"

#include "internal/base/log.hpp"
#include "internal/base/process_stop.hpp"
#include "internal/workers/roleworker/payload_log.hpp"

namespace kestovan::serverworker {

namespace {

class WrappedCertbotClient : public CertbotClient {
 public:
  explicit WrappedCertbotClient(std::unique_ptr<certbot::Client> client)
      : client_(std::move(client)) {}
  Result<> GenerateCertificate(const std::string& domain, const std::string& lbDns,
                               const std::string& jobName, const std::string& jobId,
                               const std::string& jwt, bool wildcard) override {
    return client_->GenerateCertificate(domain, lbDns, jobName, jobId, jwt, wildcard);
  }

 private:
  std::unique_ptr<certbot::Client> client_;
};

}  // namespace

std::unique_ptr<CertbotClient> WrapCertbotClient(std::unique_ptr<certbot::Client> client) {
  return std::make_unique<WrappedCertbotClient>(std::move(client));
}

CertificateJobs::CertificateJobs(CertbotClient& certbotDns, CertbotClient& certbotHttp,
                                 CertbotJobReports& orchestrator, jobmanager::Manager& jobs,
                                 StartKeyedTask startTask)
    : dns_{certbotDns, {}},
      http_{certbotHttp, {}},
      orchestrator_(orchestrator),
      jobs_(jobs),
      startTask_(std::move(startTask)) {}

void CertificateJobs::handleCertbotMessage(const std::string& line) {
  auto message = roleworker::DecodePayload<openapi::ListCertobJobsResponse>("[CERTBOT]", line);
  if (!message) return;
  log::Printf("[CERTBOT] Received {} jobs", message->Jobs.size());
  for (const auto& job : message->Jobs) {
    if (job.Status != openapi::kStatusPending && job.Status != openapi::kStatusDone) continue;
    if (job.Id.empty()) {
      log::Printf("[CERTBOT] Skipping a job without id for domain {}", job.Domain);
      continue;
    }
    // Taking the key also catches an id listed twice in one message: the second entry is refused
    // while the first still runs.
    jobmanager::JobKey key(jobs_, job.Id);
    if (!key) {
      log::Printf("[CERTBOT] Job {} is already in progress", job.Id);
      continue;
    }
    // The job and the token are copied because the message dies with this call. The task also uses
    // this object, which must outlive it.
    startTask_("certbot " + job.Id, std::move(key),
               [this, job, jwt = message->Jwt] { runJob(job, jwt); });
  }
}

void CertificateJobs::runJob(const openapi::ListCertbotJobsResponseJob& job,
                             const std::string& jwt) {
  const bool renewal = job.Status == openapi::kStatusDone;
  // Both conditions must hold for the HTTP-01 client: a "PENDING" job with the load balancer name
  // still goes to dns_.
  Slot& slot = renewal && job.JobName == kLoadBalancerCustomDnsJobName ? http_ : dns_;
  Result<> outcome;
  {
    // The lock covers the client call only, so the next job need not wait for this one's failure
    // report.
    std::lock_guard inUse(slot.inUse);
    outcome = slot.client.GenerateCertificate(job.Domain, job.LbDns, job.JobName, job.Id, jwt,
                                              job.AllowSubdomain);
  }
  if (outcome) return;

  if (renewal) {
    log::Printf("[CERTBOT] Failed to renew SSL Certificate for domain {}: {}", job.Domain,
                outcome.error());
  } else {
    log::Printf("[CERTBOT] Failed to generate DNS Certificate for domain {}: {}", job.Domain,
                outcome.error());
  }
  // The stop ends the wait for the DNS record, which fails the job: the next start runs it.
  if (ProcessStopping()) return;
  openapi::UpdateDnsCertbotJobRequest request;
  request.Jwt = jwt;
  request.JobId = job.Id;
  request.JobName = job.JobName;
  request.EnvironmentGroupUuid = job.EnvironmentGroupUuid;
  request.Error = outcome.error().message();
  // The background context keeps the report independent of any subscription's cancellation. A
  // failed report is logged and not tried again here.
  if (auto sent = orchestrator_.UpdateDnsCertbotJob(Context::Background(), request); !sent) {
    log::Printf("[CERTBOT] Error update DnsCertbotJob: {}", sent.error());
  }
}

}  // namespace kestovan::serverworker
