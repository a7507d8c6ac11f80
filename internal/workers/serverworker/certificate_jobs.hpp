// internal/workers/serverworker/certificate_jobs.hpp
//
// The server role's certificate jobs: the handler of "environments/certbot/subscribe".
// Each listed job in status "PENDING" (issue) or "DONE" (renew) whose id is not already held
// in the job set gets a task of its own, which asks one of the two certificate clients for the
// certificate: the HTTP-01 client for a "DONE" job named
// "load_balancer_custom_dns_certbot_run" (a load balancer's custom domain), the DNS-01 client
// for every other. The client reports the certificate itself; a failure is logged and
// reported on the job here, unless the process's stop has begun (it ends the wait for the
// DNS record, process_stop.hpp). Other statuses are skipped silently, and a job without id is
// skipped with a log line (its empty key would stand for every such job).
//
// A job's key is held from the start of its task to its end, also while the task waits for
// its client: each client serves one job at a time, so a redelivered job is refused with
// "[CERTBOT] Job %s is already in progress" whether it runs or waits. Jobs of different
// clients run in parallel. The handler returns once the tasks are started; the role's Stop
// waits for them through the job set.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certbot/certbot.hpp"
#include "internal/jobmanager/manager.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::serverworker {

inline constexpr std::string_view kLoadBalancerCustomDnsJobName =
    "load_balancer_custom_dns_certbot_run";

// A certificate client (certbot::Client).
class CertbotClient {
 public:
  virtual ~CertbotClient() = default;
  virtual Result<> GenerateCertificate(const std::string& domain, const std::string& lbDns,
                                       const std::string& jobName, const std::string& jobId,
                                       const std::string& jwt, bool wildcard) = 0;
};
// `client` behind that interface.
std::unique_ptr<CertbotClient> WrapCertbotClient(std::unique_ptr<certbot::Client> client);

// What the certificate jobs need of the orchestrator facade: the report of a failed job.
class CertbotJobReports {
 public:
  virtual ~CertbotJobReports() = default;
  virtual Result<> UpdateDnsCertbotJob(const Context& ctx,
                                       const openapi::UpdateDnsCertbotJobRequest& request) = 0;
};

// Starts `fn` on a task of its own that owns `key` (already taken) and gives it back at the
// end; false, with the key given back, when no task could start. The role's GoWithKey.
using StartKeyedTask =
    std::function<bool(const std::string& name, jobmanager::JobKey key, std::function<void()> fn)>;

class CertificateJobs {
 public:
  CertificateJobs(CertbotClient& certbotDns, CertbotClient& certbotHttp,
                  CertbotJobReports& orchestrator, jobmanager::Manager& jobs,
                  StartKeyedTask startTask);

  // The stream handler: decodes one message and starts a task per job to work on.
  void handleCertbotMessage(const std::string& line);

 private:
  // One certificate client and the lock that gives it to one job at a time.
  struct Slot {
    CertbotClient& client;
    std::mutex inUse;
  };

  void runJob(const openapi::ListCertbotJobsResponseJob& job, const std::string& jwt);

  Slot dns_;
  Slot http_;
  CertbotJobReports& orchestrator_;
  jobmanager::Manager& jobs_;
  const StartKeyedTask startTask_;
};

}  // namespace kestovan::serverworker
