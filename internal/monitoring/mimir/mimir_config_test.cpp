/*
 * Checks the rendered "mimir.yml" by loading it with yaml-cpp, so quoting is judged by the values
 * a parser gives back and not by the text. The mapping of the object-storage record is tested
 * alone first; the fixture tests then pass its result to WriteMimirConfig, as the client does, and
 * look at the content, the file mode and the effect of hostile values.
 */
#include "internal/monitoring/mimir/mimir_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "tests/support/monitoring/yaml_shape.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::mimir {
namespace {

using monitoring::testing::HostileValues;
using monitoring::testing::YamlFileShape;
using monitoring_fixtures::PermissionBits;

using monitoring_fixtures::kGroup;

// The shared fixture with an endpoint whose first host label is the bucket name. This is the case
// in which the endpoint has to be shortened for the metrics store.
openapi::EnvironmentMonitoringRunS3Endpoint Endpoint() {
  auto e = monitoring_fixtures::S3Endpoint();
  e.EndpointUrl = "https://metrics.s3.example.com/";
  e.BucketName = "metrics";
  return e;
}

TEST(S3EndpointOf, NamesTheStoreAndKeepsTheFirstWordOfThePrefix) {
  struct Case {
    const char* pathPrefix;
    const char* path;
  };
  // Only the text before the first dash counts, so "a-b-c" keeps "a". An empty prefix and one that
  // begins with a dash both give the bare "kestovanmimir".
  for (const Case& c : std::vector<Case>{{"alpha-beta", "kestovanmimiralpha"},
                                         {"", "kestovanmimir"},
                                         {"single", "kestovanmimirsingle"},
                                         {"-leading", "kestovanmimir"},
                                         {"a-b-c", "kestovanmimira"}}) {
    auto e = Endpoint();
    e.PathPrefix = c.pathPrefix;
    EXPECT_EQ(S3EndpointOf(e).Path, c.path) << c.pathPrefix;
  }
  const S3Endpoint s3 = S3EndpointOf(Endpoint());
  EXPECT_EQ(s3.Input, "");
  EXPECT_EQ(s3.Name, "kestovan-mimir-S3");
  EXPECT_EQ(s3.Endpoint, "s3.example.com");
  EXPECT_EQ(s3.Bucket, "metrics");
  EXPECT_EQ(s3.Region, "eu-west-3");
  EXPECT_EQ(s3.AccessKeyId, "AKIDEXAMPLE");
  EXPECT_EQ(s3.SecretAccessKey, "wJkqi/BMdlXLMW+Y3JJHQD");
}

// Gives a test a temporary directory to render into; writing twice in one test meets the file of
// the first write.
class MimirConfigTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.path().string(); }
  std::string File() const { return (dir_ / "mimir.yml").string(); }
  test_support::TempDir dir_;
};

TEST_F(MimirConfigTest, TheFileHoldsTheStoreTheRetentionAndTheSingleNodeRings) {
  // A retention of 0 days is a value like any other here: it is written as "0d" and not left out.
  auto written = WriteMimirConfig(Dir(), kGroup, 0, S3EndpointOf(Endpoint()));
  ASSERT_TRUE(written) << written.error().message();
  // True because the directory was empty before.
  EXPECT_TRUE(*written);
  const YAML::Node doc = YAML::LoadFile(File());
  EXPECT_FALSE(doc["multitenancy_enabled"].as<bool>());
  // The environment group is the tenant for requests that name none, as multitenancy is off.
  EXPECT_EQ(doc["no_auth_tenant"].as<std::string>(), kGroup);
  const YAML::Node s3 = doc["common"]["storage"]["s3"];
  EXPECT_EQ(doc["common"]["storage"]["backend"].as<std::string>(), "s3");
  EXPECT_EQ(s3["endpoint"].as<std::string>(), "s3.example.com");
  EXPECT_EQ(s3["region"].as<std::string>(), "eu-west-3");
  EXPECT_EQ(s3["access_key_id"].as<std::string>(), "AKIDEXAMPLE");
  EXPECT_EQ(s3["secret_access_key"].as<std::string>(), "wJkqi/BMdlXLMW+Y3JJHQD");
  EXPECT_EQ(s3["bucket_name"].as<std::string>(), "metrics");
  EXPECT_EQ(doc["server"]["http_listen_port"].as<int>(), 9009);
  EXPECT_EQ(doc["server"]["log_level"].as<std::string>(), "error");
  EXPECT_EQ(doc["limits"]["compactor_blocks_retention_period"].as<std::string>(), "0d");
  // The fixture's path prefix begins with "group", the part S3EndpointOf keeps.
  EXPECT_EQ(doc["blocks_storage"]["storage_prefix"].as<std::string>(), "kestovanmimirgroup");
  EXPECT_EQ(doc["blocks_storage"]["tsdb"]["dir"].as<std::string>(), "/data/mimir/tsdb");
  EXPECT_EQ(doc["blocks_storage"]["bucket_store"]["sync_dir"].as<std::string>(),
            "/data/mimir/tsdb-sync");
  // Outside the data mount, unlike the other directories checked here, so the compactor's working
  // files do not land in the data volume.
  EXPECT_EQ(doc["compactor"]["data_dir"].as<std::string>(), "/tmp/compactor");
  EXPECT_EQ(doc["compactor"]["sharding_ring"]["kvstore"]["store"].as<std::string>(), "memberlist");
  // A single process forms these rings, so it registers under the loopback address. The
  // replication factors of 1 below fit that: a higher one would call for instances that do not
  // exist.
  for (const char* ring : {"distributor", "ingester"}) {
    EXPECT_EQ(doc[ring]["ring"]["instance_addr"].as<std::string>(), "127.0.0.1") << ring;
    EXPECT_EQ(doc[ring]["ring"]["kvstore"]["store"].as<std::string>(), "memberlist") << ring;
  }
  EXPECT_EQ(doc["ingester"]["ring"]["replication_factor"].as<int>(), 1);
  EXPECT_EQ(doc["activity_tracker"]["filepath"].as<std::string>(),
            "/data/mimir/metrics-activity.log");
  EXPECT_EQ(doc["ruler"]["rule_path"].as<std::string>(), "/data/mimir/rules");
  EXPECT_EQ(doc["store_gateway"]["sharding_ring"]["replication_factor"].as<int>(), 1);

  // The same again writes nothing; another retention rewrites.
  EXPECT_FALSE(WriteMimirConfig(Dir(), kGroup, 0, S3EndpointOf(Endpoint())).value());
  // Compared with the file the earlier calls left: 30 days instead of 0 changes the content, so
  // this call reports a write.
  EXPECT_TRUE(WriteMimirConfig(Dir(), kGroup, 30, S3EndpointOf(Endpoint())).value());
  EXPECT_EQ(YAML::LoadFile(File())["limits"]["compactor_blocks_retention_period"].as<std::string>(),
            "30d");
}

TEST_F(MimirConfigTest, TheSecretKeyFileIsOwnerOnlyOnEveryWrite) {
  ASSERT_TRUE(WriteMimirConfig(Dir(), kGroup, 7, S3EndpointOf(Endpoint())));
  EXPECT_EQ(PermissionBits(File()), 0600u);
  // Opens the file up by hand, so that the next write has to bring an existing file back to 0600.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  // Another secret key changes the content, which makes sure that the second call really writes;
  // its result is asserted to be true for that reason.
  auto rotated = Endpoint();
  rotated.SecretAccessKey = "rotated";
  ASSERT_TRUE(WriteMimirConfig(Dir(), kGroup, 7, S3EndpointOf(rotated)).value());
  EXPECT_EQ(PermissionBits(File()), 0600u);
}

// Each orchestrator value in turn replaced by each hostile value: the document keeps its shape
// and the value reads back as it was given.
TEST_F(MimirConfigTest, HostileValuesNeverChangeTheStructure) {
  ASSERT_TRUE(WriteMimirConfig(Dir(), kGroup, 7, S3EndpointOf(Endpoint())));
  // Taken from ordinary values and used for every comparison below.
  const auto shape = YamlFileShape(File());
  // Ties an input field to the place where it ends up: `member` is what the test overwrites,
  // `path` the keys that lead to the value in the file.
  struct Field {
    const char* what;
    std::string openapi::EnvironmentMonitoringRunS3Endpoint::*member;
    // Not always the input itself: the endpoint is reformatted on the way, so the file is compared
    // with the mapped record instead of the hostile text.
    std::string S3Endpoint::*rendered;  // what the file must read back
    std::vector<const char*> path;
  };
  using E = openapi::EnvironmentMonitoringRunS3Endpoint;
  const std::vector<Field> fields = {
      {"region", &E::Region, &S3Endpoint::Region, {"common", "storage", "s3", "region"}},
      {"endpoint", &E::EndpointUrl, &S3Endpoint::Endpoint, {"common", "storage", "s3", "endpoint"}},
      {"access key",
       &E::AccessKeyId,
       &S3Endpoint::AccessKeyId,
       {"common", "storage", "s3", "access_key_id"}},
      {"secret key",
       &E::SecretAccessKey,
       &S3Endpoint::SecretAccessKey,
       {"common", "storage", "s3", "secret_access_key"}},
      {"bucket", &E::BucketName, &S3Endpoint::Bucket, {"common", "storage", "s3", "bucket_name"}},
  };
  for (const std::string& hostile : HostileValues()) {
    for (const Field& field : fields) {
      SCOPED_TRACE(std::string(field.what) + " = " + hostile);
      // A new record each time, so only one field is hostile and a failure points to it.
      auto e = Endpoint();
      e.*field.member = hostile;
      const S3Endpoint s3 = S3EndpointOf(e);
      ASSERT_TRUE(WriteMimirConfig(Dir(), kGroup, 7, s3));
      EXPECT_EQ(YamlFileShape(File()), shape);
      // Loaded again for each field, because assigning to a YAML::Node changes the node it refers
      // to: the walk below alters this document, which cannot be walked a second time.
      YAML::Node node = YAML::LoadFile(File());
      for (const char* key : field.path) node = node[key];
      EXPECT_EQ(node.as<std::string>(), s3.*field.rendered);
    }
    // These two stand outside the table: the tenant is an argument of WriteMimirConfig and not a
    // field of the record, and the prefix is shortened before it is written.
    SCOPED_TRACE("prefix and tenant = " + hostile);
    auto e = Endpoint();
    e.PathPrefix = hostile;
    ASSERT_TRUE(WriteMimirConfig(Dir(), hostile, 7, S3EndpointOf(e)));
    EXPECT_EQ(YamlFileShape(File()), shape);
    const YAML::Node doc = YAML::LoadFile(File());
    // The tenant is written whole, so it must read back exactly as given.
    EXPECT_EQ(doc["no_auth_tenant"].as<std::string>(), hostile);
    // Compared with the mapped path, because whatever follows the first dash of the hostile prefix
    // has been dropped.
    EXPECT_EQ(doc["blocks_storage"]["storage_prefix"].as<std::string>(), S3EndpointOf(e).Path);
  }
}

}  // namespace
}  // namespace kestovan::mimir
