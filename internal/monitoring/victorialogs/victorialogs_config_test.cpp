#include "internal/monitoring/victorialogs/victorialogs_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/backup/rclone_test_support.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::victorialogs {
namespace {

using harness::ProgramResult;

using monitoring_fixtures::PermissionBits;

openapi::EnvironmentMonitoringRunS3Endpoint Endpoint() { return monitoring_fixtures::S3Endpoint(); }

TEST(VictoriaLogsArgs, FourArgumentsInOrder) {
  EXPECT_EQ(VictoriaLogsArgs("/data/volumes/c/data", 30, "10GiB"),
            (std::vector<std::string>{
                "-storageDataPath=/data/volumes/c/data", "-httpListenAddr=:9428",
                "-retention.maxDiskSpaceUsageBytes=10GiB", "-retentionPeriod=30d"}));
}

class RcloneConfig : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("AWS_CA_BUNDLE"); }

  std::filesystem::path Path() const { return dir_ / "rclone.conf"; }

  ProgramResult Rclone(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", Path().string()});
    return backup::Rclone(std::move(args));
  }

  test_support::TempDir dir_;
};

TEST_F(RcloneConfig, TwoRemotesThatRcloneReads) {
  auto written = writeRcloneConfig(Path(), Endpoint());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(PermissionBits(Path()), 0600u);

  const ProgramResult remotes = Rclone({"listremotes"});
  ASSERT_EQ(remotes.status, 0) << remotes.err;
  EXPECT_EQ(remotes.out, "s3-kestovan:\ns3-kestovan-root:\n");  // rclone sorts them
  const ProgramResult dump = Rclone({"config", "dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(
      nlohmann::json::parse(dump.out),
      (nlohmann::json{{"s3-kestovan-root",
                       {{"type", "s3"},
                        {"region", "eu-west-3"},
                        {"acl", "private"},
                        {"location_constraint", "eu-west-3"},
                        {"provider", "Other"},
                        {"env_auth", "false"},
                        {"endpoint", "s3.example.com"},  // as the run gives it
                        {"access_key_id", "AKIDEXAMPLE"},
                        {"secret_access_key", "wJalr/XUtnFEMI+K7MDENG"}}},
                      {"s3-kestovan", {{"type", "alias"}, {"remote", "s3-kestovan-root:/logs"}}}}));

  auto again = writeRcloneConfig(Path(), Endpoint());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The file replaces whatever was there, and an earlier wider mode does not survive a write.
TEST_F(RcloneConfig, TheWholeFileIsReplacedAndOwnerOnly) {
  std::ofstream(Path()) << "[other]\ntype = local\n";
  ::chmod(Path().c_str(), 0644);
  ASSERT_TRUE(writeRcloneConfig(Path(), Endpoint()));
  EXPECT_EQ(PermissionBits(Path()), 0600u);
  const ProgramResult remotes = Rclone({"listremotes"});
  EXPECT_EQ(remotes.out, "s3-kestovan:\ns3-kestovan-root:\n");  // rclone sorts them
}

TEST_F(RcloneConfig, ALineBreakInAnyValueIsRefusedBeforeWriting) {
  using S3 = openapi::EnvironmentMonitoringRunS3Endpoint;
  struct Case {
    std::string S3::*field;
    std::string option;
  };
  const std::vector<Case> cases = {{&S3::Region, "region"},
                                   {&S3::EndpointUrl, "endpoint"},
                                   {&S3::AccessKeyId, "access_key_id"},
                                   {&S3::SecretAccessKey, "secret_access_key"},
                                   {&S3::BucketName, "remote"}};
  for (const Case& c : cases) {
    for (const char* value : {"x\n[evil]\ntype = local", "x\rtype = local"}) {
      auto endpoint = Endpoint();
      endpoint.*c.field = value;
      auto written = writeRcloneConfig(Path(), endpoint);
      ASSERT_FALSE(written) << c.option;
      EXPECT_EQ(written.error().message(),
                "invalid rclone option " + c.option + ": the value holds a line break");
      EXPECT_FALSE(std::filesystem::exists(Path())) << c.option;
    }
  }
}

TEST_F(RcloneConfig, AMissingDirectoryIsNotCreated) {
  EXPECT_FALSE(writeRcloneConfig(dir_ / "missing" / "rclone.conf", Endpoint()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// The alias reaches the bucket of the store for real (the restore script's way in).
TEST_F(RcloneConfig, TheAliasReachesTheBucket) {
  KESTOVAN_REQUIRE_OBJECT_STORE(store);
  auto endpoint = Endpoint();
  endpoint.EndpointUrl = store.endpoint;
  endpoint.Region = "us-east-1";
  endpoint.BucketName = store.bucket;
  endpoint.AccessKeyId = store.access_key;
  endpoint.SecretAccessKey = store.secret_key;
  ASSERT_TRUE(writeRcloneConfig(Path(), endpoint));

  const std::string object =
      "victorialogs-test-" + std::filesystem::path(dir_.path()).filename().string();
  std::ofstream(dir_ / "payload") << "stored";
  const ProgramResult copied =
      Rclone({"copyto", (dir_ / "payload").string(), "s3-kestovan:" + object});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const ProgramResult read = Rclone({"cat", "s3-kestovan-root:/" + store.bucket + "/" + object});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "stored");
  Rclone({"deletefile", "s3-kestovan:" + object});
}

}  // namespace
}  // namespace kestovan::victorialogs
