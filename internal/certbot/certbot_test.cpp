#include "internal/certbot/certbot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/base/base64.hpp"
#include "internal/certbot/my_certbot_user.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/acme_peers/acme_peers.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::certbot {
namespace {

using nlohmann::json;
using test_support::Acme;

constexpr char kReportPath[] = "/environments/certbot";
constexpr char kJobName[] = "environment_certbot_run";
constexpr char kLbJobName[] = "load_balancer_custom_dns_certbot_run";

// The orchestrator's part: certificate-job reports are accepted, and a challenge record is
// published into (or removed from) the test DNS server, unless the test holds it back.
class CertbotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    orchestrator::SetOrchestratorUrl(fake_->Url());
    fake_->Route("POST", kReportPath, fake::Reply::Status("200 OK"));
    fake_->OnRequest([this](const fake::Request& request) {
      if (request.Path() != kReportPath || !publish_) return;
      json body = json::parse(request.body, nullptr, false);
      const json challenge = body.value("acmeChallenge", json::object());
      const std::string fqdn = challenge.value("fqdn", "");
      const std::string value = challenge.value("value", "");
      if (fqdn.empty()) return;
      auto done = value.empty() ? test_support::ClearTxt(fqdn) : test_support::SetTxt(fqdn, value);
      EXPECT_TRUE(done) << done.error().message();
    });
  }

  Deployment PebbleDeployment() const {
    Deployment deployment;
    deployment.DirectoryUrl = Acme().directoryUrl;
    deployment.CaFile = Acme().caFile;
    deployment.DnsServer = Acme().dnsServer;
    deployment.TxtPause = std::chrono::milliseconds(200);
    return deployment;
  }

  std::unique_ptr<Client> NewClient(std::string_view resolver, Deployment deployment) {
    auto client = NewCertbotClient({"group-1", std::string(resolver)}, FacadeOrchestrator(),
                                   std::move(deployment));
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const auto& r : fake_->Requests()) {
      if (r.method == "POST" && r.Path() == kReportPath) out.push_back(json::parse(r.body));
    }
    return out;
  }

  // The final report carries the certificate and its key.
  void CheckFinalReport(const json& report, const std::string& jobName, const std::string& domain,
                        const std::string& verifyName) {
    EXPECT_EQ(report["jwt"], "job-token");
    EXPECT_EQ(report["jobId"], "job-1");
    EXPECT_EQ(report["jobName"], jobName);
    EXPECT_EQ(report["environmentGroupUuid"], "group-1");
    EXPECT_EQ(report["acmeChallenge"], json({{"fqdn", ""}, {"value", ""}}));
    const json& certificate = report["x509Certificate"];
    EXPECT_EQ(certificate["domain"], domain);
    const std::string chain = base64::DecodeStd(certificate.value("certificate", "")).value_or("");
    const std::string key = base64::DecodeStd(certificate.value("certkey", "")).value_or("");
    EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_GT(certificate.value("expiresAt", int64_t{0}), std::time(nullptr));
    std::string why;
    EXPECT_TRUE(test_support::ChainVerifies(chain, verifyName, &why)) << why;
  }

  std::unique_ptr<fake::FakeOrchestrator> fake_;
  std::atomic<bool> publish_ = true;
};

TEST_F(CertbotTest, Dns01WildcardThenRenewalOnOneAccount) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  auto client = NewClient(kResolverDns01, PebbleDeployment());
  ASSERT_TRUE(client);
  const std::string domain = test_support::UniqueDomain();

  auto issued =
      client->GenerateCertificate(domain, "", kJobName, "job-1", "job-token", /*wildcard=*/true);
  ASSERT_TRUE(issued) << issued.error().message() << logs.Joined();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);  // present, clean-up, certificate
  const std::string fqdn = "_acme-challenge." + domain + ".";
  EXPECT_EQ(reports[0]["acmeChallenge"]["fqdn"], fqdn);
  EXPECT_FALSE(reports[0]["acmeChallenge"]["value"].get<std::string>().empty());
  EXPECT_FALSE(reports[0].contains("x509Certificate") &&
               !reports[0]["x509Certificate"].value("certificate", "").empty());
  EXPECT_EQ(reports[1]["acmeChallenge"], json({{"fqdn", fqdn}, {"value", ""}}));
  EXPECT_EQ(reports[0]["jwt"], "job-token");
  CheckFinalReport(reports[2], kJobName, domain, "anything." + domain);
  EXPECT_TRUE(logs.Contains("[CERTBOT] Certificate Created for *." + domain));

  // A renewal on the same client: the account registered before serves again.
  auto renewed =
      client->GenerateCertificate(domain, "", kJobName, "job-1", "job-token", /*wildcard=*/false);
  ASSERT_TRUE(renewed) << renewed.error().message() << logs.Joined();
  reports = Reports();
  ASSERT_EQ(reports.size(), 6u);
  CheckFinalReport(reports[5], kJobName, domain, domain);
  // Neither the token nor the key of anything shows in the log.
  EXPECT_EQ(logs.Joined().find("job-token"), std::string::npos);
  EXPECT_EQ(logs.Joined().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CertbotTest, Dns01WaitsForALateTxtRecord) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  publish_ = false;
  auto client = NewClient(kResolverDns01, PebbleDeployment());
  ASSERT_TRUE(client);
  const std::string domain = test_support::UniqueDomain();
  // Another value stands there first: a record is found, but not the one asked for.
  ASSERT_TRUE(test_support::SetTxt("_acme-challenge." + domain + ".", "stale"));
  std::thread orchestratorLate([&] {
    // The record shows up only after four look-ups missed it.
    if (!logs.WaitFor("[CERTBOT] _acme-challenge TXT Record not found.", 4)) return;
    for (const auto& report : Reports()) {
      const std::string value = report["acmeChallenge"].value("value", "");
      if (!value.empty()) {
        EXPECT_TRUE(test_support::SetTxt(report["acmeChallenge"]["fqdn"], value));
      }
    }
  });
  auto issued = client->GenerateCertificate(domain, "", kJobName, "job-1", "job-token", false);
  orchestratorLate.join();
  ASSERT_TRUE(issued) << issued.error().message() << logs.Joined();
  EXPECT_GE(logs.CountContaining("TXT Record not found."), 4u);
  EXPECT_TRUE(logs.Contains("[CERTBOT] _acme-challenge TXT Record found."));
  EXPECT_TRUE(logs.Contains("[CERTBOT] Wait for DNS Update propagation TXT _acme-challenge." +
                            domain + ". = "));
}

TEST_F(CertbotTest, Dns01GivesUpWhenTheRecordNeverShows) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  publish_ = false;
  Deployment deployment = PebbleDeployment();
  deployment.TxtAttempts = 3;
  deployment.TxtPause = std::chrono::milliseconds(10);
  auto client = NewClient(kResolverDns01, deployment);
  ASSERT_TRUE(client);
  const std::string domain = test_support::UniqueDomain();
  auto failed = client->GenerateCertificate(domain, "", "n", "job-1", "job-token", false);
  ASSERT_FALSE(failed);
  // The record published for nothing is removed again.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["acmeChallenge"],
            json({{"fqdn", "_acme-challenge." + domain + "."}, {"value", ""}}));
  // The last look-up's error is the request's.
  EXPECT_EQ(failed.error().message().rfind("lookup _acme-challenge.", 0), 0u)
      << failed.error().message();
  EXPECT_EQ(logs.CountContaining("[CERTBOT] lookupError: lookup _acme-challenge."), 3u)
      << logs.Joined();
  EXPECT_TRUE(logs.Contains("[CERTBOT] Certificate Obtain Error: " + failed.error().message()));
}

// Every HTTP-01 issuance needs port 8888, so they share one test (one process).
TEST_F(CertbotTest, Http01IssuesForDomainsAliasedToTheLoadBalancer) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  auto client = NewClient(kResolverHttp01, PebbleDeployment());
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::vector<std::string> chain;  // CNAME hops after the domain; the last one is the LB
    bool lbWithDot;                  // lbDns given with the final dot
  };
  const std::vector<Case> cases = {
      {"direct alias, lbDns without dot", {"lb"}, false},
      {"direct alias, lbDns with dot", {"lb"}, true},
      {"customer -> www -> lb", {"www", "lb"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string domain = test_support::UniqueDomain();
    std::string from = domain + ".";
    std::string lb;
    for (const auto& hop : c.chain) {
      const std::string to = hop + "." + domain + ".";
      ASSERT_TRUE(test_support::SetCname(from, to));
      from = lb = to;
    }
    if (!c.lbWithDot) lb.pop_back();
    const size_t before = Reports().size();
    auto issued = client->GenerateCertificate(domain, lb, "load_balancer_custom_dns_certbot_run",
                                              "job-1", "job-token", false);
    ASSERT_TRUE(issued) << issued.error().message() << logs.Joined();
    auto reports = Reports();
    ASSERT_EQ(reports.size(), before + 1);  // only the certificate: no DNS record to publish
    EXPECT_EQ(reports.back()["x509Certificate"]["domain"], domain);
    std::string why;
    const std::string chain =
        base64::DecodeStd(reports.back()["x509Certificate"].value("certificate", "")).value_or("");
    EXPECT_TRUE(test_support::ChainVerifies(chain, domain, &why)) << why;
  }
}

TEST_F(CertbotTest, Http01RefusesAWrongAliasBeforeAskingTheAuthority) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  auto client = NewClient(kResolverHttp01, PebbleDeployment());
  ASSERT_TRUE(client);
  const std::string domain = test_support::UniqueDomain();
  ASSERT_TRUE(test_support::SetCname(domain + ".", "elsewhere." + domain + "."));

  auto wrong = client->GenerateCertificate(domain, "lb.example.test", "n", "job-1", "t", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Cannot configure HTTP01 acme challenge: Domain resolution is not OK");
  EXPECT_TRUE(logs.Contains(fmt::format(
      "[CERTBOT] DNS configuration for {} is not correct (required CNAME to lb.example.test - "
      "found CNAME to elsewhere.{}.)",
      domain, domain)));

  auto none =
      client->GenerateCertificate("bare." + domain, "lb.example.test", "n", "job-1", "t", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(logs.Contains("[CERTBOT] CNAME lookupError: lookup bare." + domain));
  // Neither request reached the authority.
  EXPECT_FALSE(logs.Contains("acme:")) << logs.Joined();
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CertbotTest, AnUnknownResolverFails) {
  KESTOVAN_REQUIRE_ACME();
  test_support::LogCapture logs;
  auto client = NewClient("tls-alpn01", PebbleDeployment());
  ASSERT_TRUE(client);
  auto failed = client->GenerateCertificate("a.test", "", "n", "job-1", "t", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Invalid resolver: tls-alpn01");
  EXPECT_TRUE(logs.Contains("[CERTBOT] Invalid resolver: tls-alpn01"));
}

// A scripted authority on the fake orchestrator's server shows what pebble does not: how
// often the account is registered.
TEST_F(CertbotTest, RegistersOnceAndTriesAgainAfterAFailedRegistration) {
  test_support::LogCapture logs;
  const std::string url = fake_->Url();
  const std::string directoryUrl = test_support::ScriptAcmeDirectory(*fake_);
  fake::Reply account = fake::Reply::Json(R"({"status":"valid"})", "201 Created");
  account.headers.push_back({"Location", url + "/acct/1"});
  fake_->Route("POST", "/acct",
               {fake::Reply::Json(R"({"type":"urn:ietf:params:acme:error:serverInternal"})",
                                  "500 Internal Server Error"),
                account});
  fake_->Route("POST", "/order", fake::Reply::Json(R"({"type":"x"})", "403 Forbidden"));
  Deployment deployment;
  deployment.DirectoryUrl = directoryUrl;
  auto client = NewClient(kResolverDns01, deployment);
  ASSERT_TRUE(client);

  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client->GenerateCertificate("a.test", "", "n", "job-1", "t", false));
  }
  size_t registrations = 0;
  for (const auto& r : fake_->Requests()) registrations += r.Path() == "/acct";
  EXPECT_EQ(registrations, 2u);
  EXPECT_EQ(logs.CountContaining("[CERTBOT] Registration Error: acme: error: 500"), 1u);
  EXPECT_EQ(logs.CountContaining("[CERTBOT] Certificate Obtain Error: acme: error: 403"), 2u);
}

TEST_F(CertbotTest, AnUnreachableAuthorityFailsTheClient) {
  test_support::LogCapture logs;
  Deployment deployment;
  deployment.DirectoryUrl = "http://127.0.0.1:1/dir";
  auto client = NewCertbotClient({"group-1", "dns01"}, FacadeOrchestrator(), deployment);
  ASSERT_FALSE(client);
  EXPECT_TRUE(logs.Contains("[CERTBOT] NewClient Error: acme: directory: "));
}

TEST(MyCertbotUserTest, TheEmailVariableWinsEvenWhenEmpty) {
  auto key = acme::AccountKey::Generate();
  ASSERT_TRUE(key);
  MyCertbotUser user(*key, "ops@example.com");
  unsetenv("CERTBOT_AUTH_EMAIL");
  EXPECT_EQ(user.GetEmail(), "ops@example.com");
  setenv("CERTBOT_AUTH_EMAIL", "", 1);
  EXPECT_EQ(user.GetEmail(), "");
  setenv("CERTBOT_AUTH_EMAIL", "certs@example.com", 1);
  EXPECT_EQ(user.GetEmail(), "certs@example.com");
  unsetenv("CERTBOT_AUTH_EMAIL");
}

}  // namespace
}  // namespace kestovan::certbot
