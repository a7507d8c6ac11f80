/*
 * Feeds JSON messages to CertificateJobs and checks which client each job reaches, how long its
 * key is held and what is reported when it fails. The fixture uses two blocking clients, so that a
 * test can look at jobs while they are inside a call, and a recorder for the reports. Tasks run on
 * detached threads, and WaitUntilEmpty on the job set is the point after which their results can
 * be read. The last test puts real certificate clients against a test authority and a fake
 * orchestrator.
 */
#include "internal/workers/serverworker/certificate_jobs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/base64.hpp"
#include "internal/base/process_stop.hpp"
#include "internal/base/task.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/acme_peers/acme_peers.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::serverworker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Waits for `done` under `mu`, with a generous bound so a broken test fails instead of hanging.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred done) {
  // The predicate runs with mu held and must not lock it itself. On a timeout the result is the
  // predicate's last value.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 20s, done);
}

// A certificate client whose calls block until the test opens its gate, and fail with
// `error` when it is set.
class BlockingClient : public CertbotClient {
 public:
  struct Call {
    std::string domain, lbDns, jobName, jobId, jwt;
    bool wildcard;
  };

  Result<> GenerateCertificate(const std::string& domain, const std::string& lbDns,
                               const std::string& jobName, const std::string& jobId,
                               const std::string& jwt, bool wildcard) override {
    std::unique_lock lock(mu_);
    // The call is recorded before it blocks, so WaitForCalls reports jobs that have entered the
    // client, not ones that have finished.
    calls_.push_back({domain, lbDns, jobName, jobId, jwt, wildcard});
    ++running_;
    // The highest number is taken on entry: two overlapping calls would leave 2 here even after
    // both have ended.
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    // The wait releases mu_, so further calls can enter and be counted while this one is held.
    cv_.wait(lock, [&] { return open_; });
    --running_;
    if (error_.empty()) return {};
    return Fail(Error(error_));
  }

  void Open() {
    std::lock_guard lock(mu_);
    // The gate never closes again, so calls made after this pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  bool WaitForCalls(size_t n) {
    return WaitFor(mu_, cv_, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    // A copy, so the caller can inspect it without the lock while tasks go on adding calls.
    return calls_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool open_ = false;
  std::string error_;
};

class RecordingOrchestrator : public CertbotJobReports {
 public:
  Result<> UpdateDnsCertbotJob(const Context&,
                               const openapi::UpdateDnsCertbotJobRequest& request) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is returned, so a report that fails still shows up in the list.
    requests.push_back(request);
    if (fail) return Fail(Error("503 Service Unavailable"));
    return {};
  }
  std::mutex mu_;
  std::vector<openapi::UpdateDnsCertbotJobRequest> requests;
  // Tests write this without the lock, so it must be set before the message that starts the jobs.
  bool fail = false;
};

// Leaves out allowSubdomain; a test that wants a wildcard adds the field to the result.
json Job(std::string id, std::string status, std::string jobName, std::string domain) {
  return {{"id", id},         {"status", status},          {"jobName", jobName},
          {"domain", domain}, {"lbDns", "lb.example.net"}, {"environmentGroupUuid", "group-1"}};
}

// The token belongs to the message, not to a job, so every job of one message is run with the same
// one.
std::string Message(std::vector<json> jobs) {
  return json({{"jobs", jobs}, {"jwt", "message-token"}}).dump();
}

// Tasks are real detached threads that own their key, as the role's GoWithKey makes them.
StartKeyedTask DetachedTasks() {
  return [](const std::string& name, jobmanager::JobKey key, std::function<void()> fn) {
    // The shared pointer keeps the lambda copyable while there is still just one key to give back.
    auto held = std::make_shared<jobmanager::JobKey>(std::move(key));
    return Spawn(name, [held, fn = std::move(fn)]() mutable {
      fn();
      // The key goes back only after fn has returned, so once WaitUntilEmpty returns no job is
      // still using the clients or the recorder.
      held.reset();
    });
  };
}

class CertificateJobsTest : public ::testing::Test {
 protected:
  // Detached tasks use the fixture's members, so they must end before it is destroyed. The gates
  // open first: a task still blocked in a client would keep its key and the wait would never end.
  // This also covers a test that left early on a failed assertion.
  void TearDown() override {
    dns_.Open();
    http_.Open();
    jobs_.WaitUntilEmpty();
  }

  BlockingClient dns_;
  BlockingClient http_;
  RecordingOrchestrator orchestrator_;
  jobmanager::Manager jobs_;
  // Declared last because it holds references to the members above.
  CertificateJobs handler_{dns_, http_, orchestrator_, jobs_, DetachedTasks()};
};

TEST_F(CertificateJobsTest, PendingAndCustomDomainRenewalRunInParallelOtherStatusesAreSkipped) {
  test_support::LogCapture logs;
  json pending = Job("p1", "PENDING", "environment_certbot_run", "app.example.com");
  pending["allowSubdomain"] = true;
  // Of the four jobs two start; "x1" is dropped for its status and the last one for its missing
  // id.
  handler_.handleCertbotMessage(
      Message({pending, Job("h1", "DONE", std::string(kLoadBalancerCustomDnsJobName), "shop.test"),
               Job("x1", "IN_PROGRESS", "environment_certbot_run", "skipped.test"),
               Job("", "PENDING", "environment_certbot_run", "noid.test")}));

  // Both are inside their client at once.
  ASSERT_TRUE(dns_.WaitForCalls(1));
  // Both gates are still shut, so the second wait can succeed only if neither job waits for the
  // other; one lock shared by both clients would make it time out.
  ASSERT_TRUE(http_.WaitForCalls(1));
  auto dnsCall = dns_.Calls().at(0);
  EXPECT_EQ(dnsCall.domain, "app.example.com");
  EXPECT_EQ(dnsCall.lbDns, "lb.example.net");
  EXPECT_EQ(dnsCall.jobName, "environment_certbot_run");
  EXPECT_EQ(dnsCall.jobId, "p1");
  EXPECT_EQ(dnsCall.jwt, "message-token");
  EXPECT_TRUE(dnsCall.wildcard);
  EXPECT_EQ(http_.Calls().at(0).jobId, "h1");
  EXPECT_FALSE(http_.Calls().at(0).wildcard);
  EXPECT_TRUE(jobs_.HasJob("p1") && jobs_.HasJob("h1"));
  EXPECT_EQ(jobs_.Count(), 2u);

  dns_.Open();
  http_.Open();
  jobs_.WaitUntilEmpty();
  EXPECT_EQ(dns_.Calls().size(), 1u);
  EXPECT_EQ(http_.Calls().size(), 1u);
  EXPECT_TRUE(orchestrator_.requests.empty());  // success is the client's report
  EXPECT_TRUE(logs.Contains("[CERTBOT] Received 4 jobs"));
  EXPECT_FALSE(logs.Contains("x1")) << logs.Joined();
  EXPECT_TRUE(logs.Contains("[CERTBOT] Skipping a job without id for domain noid.test"));
}

TEST_F(CertificateJobsTest, RedeliveriesAreRefusedAndDnsJobsWaitForTheirClient) {
  test_support::LogCapture logs;
  const json first = Job("p1", "PENDING", "environment_certbot_run", "a.test");
  const json renewal = Job("d2", "DONE", "environment_certbot_run", "b.test");
  handler_.handleCertbotMessage(Message({first}));
  ASSERT_TRUE(dns_.WaitForCalls(1));
  // d2 waits for the DNS-01 client, holding its key meanwhile.
  handler_.handleCertbotMessage(Message({first, renewal}));
  // Over the three messages p1 starts in the first and is refused in the second, while d2 starts
  // in the second and is refused here, which gives one refusal for each.
  handler_.handleCertbotMessage(Message({renewal}));
  EXPECT_EQ(logs.CountContaining("[CERTBOT] Job p1 is already in progress"), 1u);
  EXPECT_EQ(logs.CountContaining("[CERTBOT] Job d2 is already in progress"), 1u);
  // The task of d2 may have reached the lock or not; in both cases the client has seen only p1.
  EXPECT_EQ(dns_.Calls().size(), 1u);

  dns_.Open();
  ASSERT_TRUE(dns_.WaitForCalls(2));
  jobs_.WaitUntilEmpty();
  EXPECT_EQ(dns_.Calls().at(1).jobId, "d2");
  // Two tasks ran, but the lock let them into the client one after the other.
  EXPECT_EQ(dns_.MaxRunning(), 1);
  // A "DONE" job with an ordinary name is renewed through the DNS-01 client.
  EXPECT_TRUE(http_.Calls().empty());
}

TEST_F(CertificateJobsTest, AFailureIsReportedAndAFailedReportOnlyLogged) {
  test_support::LogCapture logs;
  dns_.FailWith("acme: error: 403 :: newOrder :: urn:x :: no");
  // Opened before the message is handled, so both calls fail without blocking.
  dns_.Open();
  orchestrator_.fail = true;
  handler_.handleCertbotMessage(Message({Job("p1", "PENDING", "environment_certbot_run", "a.test"),
                                         Job("d2", "DONE", "environment_certbot_run", "b.test")}));
  ASSERT_TRUE(dns_.WaitForCalls(2));
  jobs_.WaitUntilEmpty();

  EXPECT_TRUE(logs.Contains(
      "[CERTBOT] Failed to generate DNS Certificate for domain a.test: acme: error: 403"));
  EXPECT_TRUE(
      logs.Contains("[CERTBOT] Failed to renew SSL Certificate for domain b.test: acme: error"));
  EXPECT_EQ(logs.CountContaining("[CERTBOT] Error update DnsCertbotJob: 503 Service Unavailable"),
            2u);
  std::lock_guard lock(orchestrator_.mu_);
  ASSERT_EQ(orchestrator_.requests.size(), 2u);
  // The two jobs may finish in either order, so the loop checks only what their reports have in
  // common.
  for (const auto& request : orchestrator_.requests) {
    EXPECT_EQ(request.Jwt, "message-token");
    EXPECT_EQ(request.JobName, "environment_certbot_run");
    EXPECT_EQ(request.EnvironmentGroupUuid, "group-1");
    EXPECT_EQ(request.Error, "acme: error: 403 :: newOrder :: urn:x :: no");
    // A failure report carries the error and the job's identity; the challenge, certificate and
    // parent fields stay unset.
    EXPECT_TRUE(request.AcmeChallenge.Fqdn.empty() && request.X509Certificate.Domain.empty());
    EXPECT_TRUE(request.ParentJobId.empty() && request.ParentJobName.empty());
  }
  // The keys are free again: the next delivery starts the jobs anew.
  EXPECT_EQ(jobs_.Count(), 0u);
}

// Once the process's stop has begun, a failure may be the stop's doing (it ends the wait for
// the DNS record): it is logged, not reported. The stop cannot be undone, so it begins in a
// copy of this binary.
TEST_F(CertificateJobsTest, AFailureOnceTheProcessIsStoppingIsNotReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's memory is out of reach here, so it prints the number of reports to stderr. The
  // pattern wants the failure line first and then [0] at the very end, meaning logged but not
  // reported.
  EXPECT_EXIT(
      {
        BeginProcessStop();
        dns_.FailWith("_acme-challenge TXT Record not found.");
        dns_.Open();
        handler_.handleCertbotMessage(
            Message({Job("p1", "PENDING", "environment_certbot_run", "a.test")}));
        jobs_.WaitUntilEmpty();
        std::lock_guard lock(orchestrator_.mu_);
        std::fprintf(stderr, "[%zu]", orchestrator_.requests.size());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Failed to generate DNS Certificate for domain a.test.*\\[0\\]$");
}

TEST_F(CertificateJobsTest, AnUndecodableMessageIsLoggedRedacted) {
  test_support::LogCapture logs;
  // A number where the job list belongs makes decoding fail, while the token beside it is well
  // formed and could leak into the log line.
  handler_.handleCertbotMessage(R"({"jobs": 3, "jwt": "secret-token"})");
  EXPECT_TRUE(logs.Contains("[CERTBOT] Failed to unmarshal event: "));
  EXPECT_FALSE(logs.Contains("secret-token"));
  EXPECT_EQ(jobs_.Count(), 0u);
}

// The real certificate clients against the test authority, the fake orchestrator publishing
// the challenge records that it is given.
class Facade : public CertbotJobReports {
 public:
  Result<> UpdateDnsCertbotJob(const Context& ctx,
                               const openapi::UpdateDnsCertbotJobRequest& request) override {
    return facade_->UpdateDnsCertbotJob(ctx, request);
  }

 private:
  std::shared_ptr<certbot::OrchestratorClient> facade_ = certbot::FacadeOrchestrator();
};

TEST(CertificateJobsPebbleTest, RenewsAWildcardAndReportsAFailedIssue) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  auto fake = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  orchestrator::SetOrchestratorUrl((*fake)->Url());
  (*fake)->Route("POST", "/environments/certbot", fake::Reply::Status("200 OK"));
  const std::string good = test_support::UniqueDomain();
  const std::string unpublished = test_support::UniqueDomain();
  (*fake)->OnRequest([&](const fake::Request& request) {
    json body = json::parse(request.body, nullptr, false);
    const json challenge = body.value("acmeChallenge", json::object());
    const std::string fqdn = challenge.value("fqdn", "");
    // Records are published for the good domain only, so the lookup for the other one finds
    // nothing and its job fails. The name ends in a dot because it is fully qualified.
    if (fqdn != "_acme-challenge." + good + ".") return;
    const std::string value = challenge.value("value", "");
    // An empty value asks for the record to be removed, any other value for it to be set.
    EXPECT_TRUE(value.empty() ? test_support::ClearTxt(fqdn) : test_support::SetTxt(fqdn, value));
  });

  certbot::Deployment deployment;
  deployment.DirectoryUrl = test_support::Acme().directoryUrl;
  deployment.CaFile = test_support::Acme().caFile;
  deployment.DnsServer = test_support::Acme().dnsServer;
  // Few attempts with a short pause keep the job whose record never appears from slowing the test.
  deployment.TxtAttempts = 3;
  deployment.TxtPause = 10ms;
  auto newClient = [&](std::string_view resolver) {
    auto client = certbot::NewCertbotClient({"group-1", std::string(resolver)},
                                            certbot::FacadeOrchestrator(), deployment);
    EXPECT_TRUE(client) << client.error().message();
    // EXPECT_TRUE does not leave the lambda, so a failed construction gives a null pointer that
    // the assertion after both calls catches.
    return client ? WrapCertbotClient(std::move(*client)) : nullptr;
  };
  auto certbotDns = newClient(certbot::kResolverDns01);
  auto certbotHttp = newClient(certbot::kResolverHttp01);
  ASSERT_TRUE(certbotDns && certbotHttp);
  Facade orchestrator;
  jobmanager::Manager jobs;
  CertificateJobs handler(*certbotDns, *certbotHttp, orchestrator, jobs, DetachedTasks());

  json renewal = Job("d1", "DONE", "environment_certbot_run", good);
  renewal["allowSubdomain"] = true;
  handler.handleCertbotMessage(
      Message({renewal, Job("p2", "PENDING", "environment_certbot_run", unpublished)}));
  jobs.WaitUntilEmpty();

  // The two jobs share the DNS-01 client, in either order; their last reports tell the outcome.
  std::map<std::string, json> finals;
  for (const auto& r : (*fake)->Requests()) {
    json body = json::parse(r.body);
    // Requests with neither field, such as those that only carry a challenge, are passed over. A
    // later report of the same job replaces the earlier one.
    if (body.contains("x509Certificate") || body.contains("error")) finals[body["jobId"]] = body;
  }
  ASSERT_EQ(finals.size(), 2u) << logs.Joined();
  const json& certificate = finals["d1"]["x509Certificate"];
  EXPECT_EQ(certificate["domain"], good);
  std::string why;
  // The name checked is a subdomain: a certificate for the bare domain alone would not match it,
  // so this proves the wildcard was requested.
  EXPECT_TRUE(test_support::ChainVerifies(
      base64::DecodeStd(certificate["certificate"].get<std::string>()).value_or(""), "www." + good,
      &why))
      << why;
  const json& failure = finals["p2"];
  EXPECT_EQ(failure["jwt"], "message-token");
  EXPECT_FALSE(failure.contains("x509Certificate") &&
               !failure["x509Certificate"].value("certificate", "").empty());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the error begins with this text.
  EXPECT_EQ(failure["error"].get<std::string>().rfind("lookup _acme-challenge." + unpublished, 0),
            0u)
      << failure;
  EXPECT_TRUE(logs.Contains("[CERTBOT] Failed to generate DNS Certificate for domain " +
                            unpublished + ": lookup"));
}

}  // namespace
}  // namespace kestovan::serverworker
