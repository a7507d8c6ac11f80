/*
 * Checks the endpoint cleaning with a table of pure inputs, and GetS3Info through the real facade
 * client against a fake orchestrator. The fixture starts the fake and points the orchestrator URL
 * at it before a test makes its call. Each lookup test then sets the reply for POST /secrets,
 * calls GetS3Info with the same sample configuration and checks the result. The two volume tests
 * also compare the request body that the fake recorded.
 */
#include "internal/backup/object_storage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/orchestrator/identity.hpp"
#include "tests/support/backup/test_environment.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::backup {
namespace {

TEST(CleanS3Endpoint, RemovesTheBucketOnlyWhereItStartsTheHostName) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* expected;
  };
  // The last row shows that one prefix goes, not every repeat: "b1.b1.example.com" keeps its
  // second "b1.". The row without a scheme shows that the host name may start at the first
  // character.
  for (const Case& c : std::vector<Case>{
           {"https://b1.s3.example.com", "b1", "https://s3.example.com"},
           {"https://b1.s3.example.com", "b2", "https://b1.s3.example.com"},
           {"https://b1.s3.example.com", "", "https://b1.s3.example.com"},
           {"https://s3.example.com/b1", "b1", "https://s3.example.com/b1"},
           {"b1.s3.example.com", "b1", "s3.example.com"},
           // The name elsewhere in the host is part of the store's own name.
           {"https://s3.example.com", "example", "https://s3.example.com"},
           {"https://mys3.store.com", "s3", "https://mys3.store.com"},
           {"https://b1.b1.example.com", "b1", "https://b1.example.com"},
       }) {
    EXPECT_EQ(CleanS3Endpoint(c.endpoint, c.bucket), c.expected)
        << c.endpoint << " with bucket " << c.bucket;
  }
}

// The client is the production one, so these tests cover the request as it is sent and the reply
// as it is parsed, not just the mapping of fields.
class GetS3InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    // The client is built without an address, so the URL has to be set here, before a test body
    // makes its first call.
    orchestrator::SetOrchestratorUrl(fake_->Url());
  }

  static openapi::BackupConfiguration Configuration() {
    openapi::BackupConfiguration configuration;
    configuration.S3Region = "eu-west-1";
    configuration.S3Endpoint = "https://bk.s3.example.com";
    configuration.S3AccessKey = "AKID";
    configuration.S3SecretKeyUuid = "secret-1";
    configuration.S3BucketName = "bk";
    configuration.S3Path = "p/q";
    configuration.EncryptedValues = std::map<std::string, std::string>{{"secretAccessKey", "enc"}};
    return configuration;
  }

  // An ASSERT cannot stand in a function that returns a value, so an empty request list is
  // recorded as a failure and gives a null JSON value instead of calling back() on an empty list.
  nlohmann::json LastBody() const {
    auto requests = fake_->Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
  }

  std::unique_ptr<fake::FakeOrchestrator> fake_;
  FacadeOrchestratorClient client_;
};

TEST_F(GetS3InfoTest, ServiceVolumeAsksWithTheServiceUuidAndNoSecretType) {
  fake_->Route("POST", "/secrets",
               fake::Reply::Json(R"({"decryptedSecrets":{"secret-1":{"secretAccessKey":"SK",)"
                                 R"("encryptKey":"EK"}}})"));
  auto info = GetS3Info(Context::Background(), client_, "svc-uuid", Configuration(), "env-uuid",
                        "ws-uuid", false);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Provider, "Other");
  EXPECT_EQ(info->Bucket, "bk");
  EXPECT_EQ(info->Region, "eu-west-1");
  EXPECT_EQ(info->Endpoint, "https://s3.example.com");
  EXPECT_EQ(info->AccessKeyID, "AKID");
  EXPECT_EQ(info->SecretAccessKey, "SK");
  EXPECT_EQ(info->EncryptKey, "EK");
  EXPECT_EQ(info->Path, "p/q");
  // Parsed JSON is compared, so key order does not matter, but the whole object must match: an
  // added secretType would fail here.
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({
      "secrets": {"secret-1": {"secretAccessKey": "enc"}},
      "workspaceUuid": "ws-uuid", "environmentUuid": "env-uuid",
      "serviceUuid": "svc-uuid", "fromWorkspace": false})"));
}

TEST_F(GetS3InfoTest, InstancePoolVolumeAsksWithTheSecretTypeAndNoServiceUuid) {
  // An answer without encryptKey leaves EncryptKey empty.
  fake_->Route("POST", "/secrets",
               fake::Reply::Json(R"({"decryptedSecrets":{"secret-1":{"secretAccessKey":"SK"}}})"));
  auto info = GetS3Info(Context::Background(), client_, "pool-uuid", Configuration(), "env-uuid",
                        "ws-uuid", true);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SecretAccessKey, "SK");
  EXPECT_EQ(info->EncryptKey, "");
  // The "pool-uuid" argument must not appear in the body at all; whole-object equality catches a
  // stray serviceUuid.
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({
      "secretType": "instancePoolPersistentVolumeBackup",
      "secrets": {"secret-1": {"secretAccessKey": "enc"}},
      "workspaceUuid": "ws-uuid", "environmentUuid": "env-uuid", "fromWorkspace": false})"));
}

TEST_F(GetS3InfoTest, MissingFieldsGiveEmptyKeysAndAFailedCallAnError) {
  // The reply decrypts a secret named "other" while the configuration asks for "secret-1", so the
  // lookup finds no entry and still succeeds.
  fake_->Route("POST", "/secrets", fake::Reply::Json(R"({"decryptedSecrets":{"other":{}}})"));
  auto empty = GetS3Info(Context::Background(), client_, "svc", Configuration(), "e", "w", false);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->SecretAccessKey, "");
  EXPECT_EQ(empty->EncryptKey, "");

  // The second half relies on this route taking the place of the one set above for the same method
  // and path.
  fake_->Route("POST", "/secrets", fake::Reply::Status("500 Internal Server Error"));
  auto failed = GetS3Info(Context::Background(), client_, "svc", Configuration(), "e", "w", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to get secrets: "))
      << failed.error().message();
}

}  // namespace
}  // namespace kestovan::backup
