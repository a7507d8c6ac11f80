#include "internal/certbot/acme/acme_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/acme_peers/acme_peers.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::acme {
namespace {

using nlohmann::json;

// The protected header and payload of a recorded JWS request.
struct Sent {
  json header;
  std::string payload;
};
Sent Decode(const fake::Request& request) {
  json jws = json::parse(request.body);
  return {json::parse(test_support::DecodeBase64Url(jws["protected"])),
          test_support::DecodeBase64Url(jws["payload"])};
}

std::vector<fake::Request> Posts(const fake::FakeOrchestrator& fake, std::string_view path) {
  std::vector<fake::Request> out;
  for (auto& r : fake.Requests()) {
    if (r.method == "POST" && r.Path() == path) out.push_back(r);
  }
  return out;
}

fake::Reply WithNonce(fake::Reply reply, std::string nonce) {
  reply.headers.push_back({"Replay-Nonce", std::move(nonce)});
  return reply;
}

// A scripted authority on the fake server: directory and nonces; tests add the rest.
class FakeAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    directoryUrl_ = test_support::ScriptAcmeDirectory(*fake_);
  }

  std::unique_ptr<Client> Connect(
      std::chrono::milliseconds certificateTimeout = Settings{}.certificateTimeout) {
    auto key = AccountKey::Generate();
    EXPECT_TRUE(key);
    Settings settings;
    settings.directoryUrl = directoryUrl_;
    settings.certificateTimeout = certificateTimeout;
    auto client = Client::Connect(Context::Background(), settings, *key);
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  fake::Reply Account(std::string nonce) {
    fake::Reply reply =
        WithNonce(fake::Reply::Json(R"({"status":"valid"})", "201 Created"), std::move(nonce));
    reply.headers.push_back({"Location", fake_->Url() + "/acct/1"});
    return reply;
  }

  std::unique_ptr<fake::FakeOrchestrator> fake_;
  std::string directoryUrl_;
};

class RecordingSolver : public ChallengeSolver {
 public:
  std::string_view ChallengeType() const override { return "dns-01"; }
  Result<> Present(const std::string& domain, const std::string&, const std::string&) override {
    calls.push_back("present " + domain);
    return {};
  }
  Result<> CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    calls.push_back("cleanup " + domain);
    return {};
  }
  std::vector<std::string> calls;
};

TEST_F(FakeAuthorityTest, RegistersWithTheKeyRetriesARefusedNonceAndSendsContactOnlyWithEmail) {
  auto client = Connect();
  ASSERT_TRUE(client);
  fake_->Route("POST", "/acct",
               {WithNonce(fake::Reply::Json(
                              R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})",
                              "400 Bad Request"),
                          "n1"),
                Account("n2"), Account("n3")});

  auto first = client->Register(Context::Background(), "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->accountUrl, fake_->Url() + "/acct/1");
  auto second = client->Register(Context::Background(), "ops@example.com");
  ASSERT_TRUE(second) << second.error().message();

  auto posts = Posts(*fake_, "/acct");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> nonces;
  for (const auto& post : posts) {
    Sent sent = Decode(post);
    nonces.push_back(sent.header["nonce"]);
    EXPECT_EQ(post.Get("Content-Type"), "application/jose+json");
    EXPECT_EQ(sent.header["url"], fake_->Url() + "/acct");
    EXPECT_EQ(sent.header["jwk"], client->key().Jwk());
    EXPECT_FALSE(sent.header.contains("kid"));
  }
  // One nonce from newNonce, then each answer's own.
  EXPECT_EQ(nonces, (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(json::parse(Decode(posts[1]).payload), json({{"termsOfServiceAgreed", true}}));
  EXPECT_EQ(json::parse(Decode(posts[2]).payload),
            json({{"termsOfServiceAgreed", true}, {"contact", {"mailto:ops@example.com"}}}));
}

TEST_F(FakeAuthorityTest, ErrorsNameTheStepNeverTheAuthorityUrl) {
  auto client = Connect();
  ASSERT_TRUE(client);
  fake_->Route(
      "POST", "/acct",
      WithNonce(fake::Reply::Json(R"({"type":"urn:x:malformed","detail":"no"})", "403 Forbidden"),
                "n1"));
  auto refused = client->Register(Context::Background(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "acme: error: 403 :: newAccount :: urn:x:malformed :: no");
  EXPECT_EQ(refused.error().HttpStatus(), 403);

  fake_->Route("POST", "/acct", fake::Reply::Drop());
  auto dropped = client->Register(Context::Background(), "");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message().rfind("acme: newAccount: ", 0), 0u)
      << dropped.error().message();
  EXPECT_EQ(dropped.error().message().find(fake_->Url()), std::string::npos)
      << dropped.error().message();
}

TEST_F(FakeAuthorityTest, AnswersOfAnUnexpectedShapeFailWithoutThrowing) {
  auto client = Connect();
  ASSERT_TRUE(client);
  fake_->Route(
      "POST", "/acct",
      WithNonce(fake::Reply::Json(R"({"type":7,"detail":["x"]})", "400 Bad Request"), "n"));
  auto refused = client->Register(Context::Background(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "acme: error: 400 :: newAccount ::  :: ");

  const std::string url = fake_->Url();
  fake::Reply order = fake::Reply::Json(
      json({{"authorizations", {url + "/authz/1"}}, {"finalize", url + "/finalize/1"}}).dump(),
      "201 Created");
  order.headers.push_back({"Location", url + "/order/1"});
  fake_->Route("POST", "/order", order);
  RecordingSolver solver;
  for (const std::string authz :
       {R"({"identifier":"a.test","challenges":"dns-01"})",
        R"({"identifier":{"value":3},"challenges":[1,{"type":2}]})", R"([1,2])"}) {
    fake_->Route("POST", "/authz/1", fake::Reply::Json(authz));
    auto obtained =
        client->Obtain(Context::Background(), {url + "/acct/1", "valid"}, "a.test", solver);
    ASSERT_FALSE(obtained) << authz;
  }
  EXPECT_TRUE(solver.calls.empty());
}

TEST_F(FakeAuthorityTest, AnOrderThatStaysProcessingPastTheLimitIsATimeOut) {
  auto client = Connect(std::chrono::milliseconds(0));
  ASSERT_TRUE(client);
  const std::string url = fake_->Url();
  fake::Reply order = fake::Reply::Json(
      json({{"status", "ready"}, {"authorizations", json::array()}, {"finalize", url + "/fin"}})
          .dump(),
      "201 Created");
  order.headers.push_back({"Location", url + "/order/1"});
  fake_->Route("POST", "/order", order);
  fake_->Route("POST", "/fin", fake::Reply::Json(R"({"status":"processing"})"));
  fake_->Route("POST", "/order/1", fake::Reply::Json(R"({"status":"processing"})"));
  RecordingSolver solver;
  auto obtained =
      client->Obtain(Context::Background(), {url + "/acct/1", "valid"}, "a.test", solver);
  ASSERT_FALSE(obtained);
  EXPECT_EQ(obtained.error().message(), "acme: order: still processing after 0 s");
  EXPECT_TRUE(obtained.error().Is(ErrorKind::kTimeout));
}

TEST_F(FakeAuthorityTest, SkipsValidAuthorizationsHonoursRetryAfterAndDownloadsThePemChain) {
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string url = fake_->Url();
  fake::Reply order = fake::Reply::Json(json({{"status", "pending"},
                                              {"authorizations", {url + "/authz/1"}},
                                              {"finalize", url + "/finalize/1"}})
                                            .dump(),
                                        "201 Created");
  order.headers.push_back({"Location", url + "/order/1"});
  fake_->Route("POST", "/order", order);
  fake_->Route(
      "POST", "/authz/1",
      fake::Reply::Json(R"({"status":"valid","identifier":{"type":"dns","value":"a.test"}})"));
  fake_->Route("POST", "/finalize/1", fake::Reply::Json(R"({"status":"processing"})"));
  fake::Reply processing = fake::Reply::Json(R"({"status":"processing"})");
  processing.headers.push_back({"Retry-After", "1"});
  fake_->Route(
      "POST", "/order/1",
      {processing,
       fake::Reply::Json(json({{"status", "valid"}, {"certificate", url + "/cert/1"}}).dump())});
  fake::Reply pem;
  pem.content_type = "application/pem-certificate-chain";
  pem.body = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  fake_->Route("POST", "/cert/1", pem);

  RecordingSolver solver;
  const auto start = std::chrono::steady_clock::now();
  auto certificate =
      client->Obtain(Context::Background(), {url + "/acct/1", "valid"}, "a.test", solver);
  ASSERT_TRUE(certificate) << certificate.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(certificate->domain, "a.test");
  EXPECT_EQ(certificate->chainPem, pem.body);
  EXPECT_NE(certificate->keyPem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(solver.calls.empty());

  EXPECT_EQ(Posts(*fake_, "/order/1").size(), 2u);
  auto download = Posts(*fake_, "/cert/1");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].Get("Accept"), "application/pem-certificate-chain");
  for (auto& r : fake_->Requests()) {
    if (r.method != "POST") continue;
    Sent sent = Decode(r);
    EXPECT_EQ(sent.header["kid"], url + "/acct/1") << r.target;
    EXPECT_FALSE(sent.header.contains("jwk")) << r.target;
    // POST-as-GET carries the empty payload.
    if (r.Path() == "/authz/1" || r.Path() == "/order/1" || r.Path() == "/cert/1") {
      EXPECT_EQ(sent.payload, "") << r.target;
    }
  }
  json csr = json::parse(Decode(Posts(*fake_, "/finalize/1")[0]).payload);
  EXPECT_FALSE(csr["csr"].get<std::string>().empty());
  EXPECT_EQ(json::parse(Decode(Posts(*fake_, "/order")[0]).payload),
            json({{"identifiers", {{{"type", "dns"}, {"value", "a.test"}}}}}));
}

// DNS-01 answered straight into the test DNS server.
class ChalltestsrvSolver : public ChallengeSolver {
 public:
  std::string_view ChallengeType() const override { return "dns-01"; }
  Result<> Present(const std::string& domain, const std::string&,
                   const std::string& keyAuth) override {
    return test_support::SetTxt("_acme-challenge." + domain + ".", Sha256Base64Url(keyAuth));
  }
  Result<> CleanUp(const std::string& domain, const std::string&, const std::string&) override {
    return test_support::ClearTxt("_acme-challenge." + domain + ".");
  }
};

TEST(PebbleTest, IssuesAChainThatVerifiesAgainstTheAuthoritysRoot) {
  KESTOVAN_REQUIRE_ACME();
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key);
  auto client =
      Client::Connect(Context::Background(),
                      {test_support::Acme().directoryUrl, test_support::Acme().caFile}, *key);
  ASSERT_TRUE(client) << client.error().message();
  auto account = (*client)->Register(Context::Background(), "");
  ASSERT_TRUE(account) << account.error().message();
  // The same key finds the same account.
  auto again = (*client)->Register(Context::Background(), "ops@example.com");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->accountUrl, account->accountUrl);

  const std::string domain = test_support::UniqueDomain();
  ChalltestsrvSolver solver;
  auto certificate = (*client)->Obtain(Context::Background(), *account, domain, solver);
  ASSERT_TRUE(certificate) << certificate.error().message();
  std::string why;
  EXPECT_TRUE(test_support::ChainVerifies(certificate->chainPem, domain, &why)) << why;
}

TEST(PebbleTest, TrustsOnlyTheConfiguredAuthority) {
  KESTOVAN_REQUIRE_ACME();
  auto key = AccountKey::Generate();
  ASSERT_TRUE(key);
  auto client =
      Client::Connect(Context::Background(), {test_support::Acme().directoryUrl, ""}, *key);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message().rfind("acme: directory: ", 0), 0u) << client.error().message();
}

}  // namespace
}  // namespace kestovan::acme
