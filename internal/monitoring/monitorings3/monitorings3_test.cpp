/*
 * Checks the endpoint trimming with a table of inputs, and the secret lookup against a fake
 * orchestrator that answers over HTTP. For the lookup, each test sets the reply of the "/secrets"
 * route, calls Get with a sample record, and then looks at the returned record or error, and in
 * one case at the request that was sent. The route has to be set before Get is called, since the
 * request goes out within that call.
 */
#include "internal/monitoring/monitorings3/monitorings3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/orchestrator/identity.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::monitorings3 {
namespace {

using ::testing::HasSubstr;

TEST(FormatEndpointForMimir, LeavesTheHostPortAndPath) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* expected;
  };
  // The table covers each removal alone and combined, along with the inputs that must stay whole.
  // In "metrics." the bucket goes first and the leftover "." last, which leaves an empty text.
  for (const Case& c : std::vector<Case>{
           {"https://metrics.s3.example.com/", "metrics", "s3.example.com"},
           {"http://s3.example.com:9000", "metrics", "s3.example.com:9000"},
           {"s3.example.com/base/", "metrics", "s3.example.com/base"},
           {"metrics.s3.example.com", "metrics", "s3.example.com"},
           // The bucket's name goes only where it is the first label of the host.
           {"https://s3store.example.com", "s3", "s3store.example.com"},
           {"https://s3.example.com/metrics", "metrics", "s3.example.com/metrics"},
           {"", "metrics", ""},
           {"metrics.", "metrics", ""},
           {"https://s3.example.com", "", "s3.example.com"},
           {".s3.example.com", "", "s3.example.com"},
           // Each step once, in order.
           {"https://http://s3.example.com//", "", "s3.example.com/"},
           {"https://metrics.metrics.example.com", "metrics", "metrics.example.com"},
       }) {
    EXPECT_EQ(FormatEndpointForMimir(c.endpoint, c.bucket), c.expected)
        << c.endpoint << " with bucket " << c.bucket;
  }
}

// Gives each test its own fake orchestrator, so that routes and recorded requests do not carry
// over from one test to the next.
class MonitoringS3InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    // A fatal assertion, because the lines after it use the started server.
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    orchestrator::SetOrchestratorUrl(fake_->Url());
  }

  // The clear key is empty by default, as in a record that carries just the encrypted key; a test
  // passes one to exercise the fallback.
  static openapi::EnvironmentMonitoringRunS3Endpoint Endpoint(std::string clearKey = "") {
    openapi::EnvironmentMonitoringRunS3Endpoint e;
    e.EndpointUrl = "https://metrics.s3.example.com";
    e.Region = "eu-west-3";
    e.BucketName = "metrics";
    e.PathPrefix = "group-1";
    e.AccessKeyId = "AKID";
    e.EncryptedSecretAccessKey = "ENCRYPTED";
    e.SecretAccessKeyUuid = "key-uuid";
    e.SecretAccessKey = std::move(clearKey);
    return e;
  }

  Result<openapi::EnvironmentMonitoringRunS3Endpoint> Get(
      const openapi::EnvironmentMonitoringRunS3Endpoint& e) const {
    // The client is built per call, after SetUp has pointed the orchestrator's URL at the fake.
    return NewS3Client({"group-uuid"}).GetS3Info(Context::Background(), "ws-uuid", e);
  }

  std::unique_ptr<fake::FakeOrchestrator> fake_;
};

TEST_F(MonitoringS3InfoTest, AsksTheSecretStoreForTheOneMonitoringKey) {
  // The field is called "anyName" to show that the value is taken whatever its name, while the
  // uuid has to match.
  fake_->Route("POST", "/secrets",
               fake::Reply::Json(R"({"decryptedSecrets":{"key-uuid":{"anyName":"CLEAR"}}})"));
  auto info = Get(Endpoint());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SecretAccessKey, "CLEAR");
  EXPECT_EQ(info->EndpointUrl, "https://metrics.s3.example.com");
  EXPECT_EQ(info->AccessKeyId, "AKID");
  EXPECT_EQ(info->PathPrefix, "group-1");

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body.at("secretType"), "monitoring");
  // The encrypted key is what travels, under the uuid that the answer is later searched for.
  EXPECT_EQ(body.at("secrets"), nlohmann::json({{"key-uuid", {{"SecretAccessKey", "ENCRYPTED"}}}}));
  EXPECT_EQ(body.at("workspaceUuid"), "ws-uuid");
  EXPECT_EQ(body.at("environmentUuid"), "group-uuid");
  EXPECT_EQ(body.at("fromWorkspace"), false);
  EXPECT_FALSE(body.contains("serviceUuid"));
  // Identity headers only: no token, no job.
  for (const auto& header : requests[0].headers) {
    EXPECT_NE(header.name, "x-jwt-token");
    EXPECT_NE(header.name, "x-job-id");
  }
}

TEST_F(MonitoringS3InfoTest, FallsBackOnTheClearKeyAndFailsWithoutAny) {
  // The answer succeeds but holds a different uuid, so its "X" must not be taken for the key.
  fake_->Route("POST", "/secrets",
               fake::Reply::Json(R"({"decryptedSecrets":{"other-uuid":{"SecretAccessKey":"X"}}})"));
  auto clear = Get(Endpoint("CLEAR-IN-MESSAGE"));
  ASSERT_TRUE(clear) << clear.error().message();
  EXPECT_EQ(clear->SecretAccessKey, "CLEAR-IN-MESSAGE");

  // Same reply, but now the record has no clear key either, so nothing is left to fall back on.
  auto none = Get(Endpoint());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "decrypt key not found");
}

TEST_F(MonitoringS3InfoTest, TheOrchestratorsErrorComesBackUnchanged) {
  fake_->Route("POST", "/secrets", fake::Reply::Status("503 Service Unavailable"));
  // A clear key is passed on purpose: a failed request ends the call with its error, and the
  // fallback applies only to an answer that lacks the key.
  auto failed = Get(Endpoint("CLEAR"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().HttpStatus(), 503);
  EXPECT_THAT(failed.error().message(), ::testing::Not(HasSubstr("CLEAR")));
}

}  // namespace
}  // namespace kestovan::monitorings3
