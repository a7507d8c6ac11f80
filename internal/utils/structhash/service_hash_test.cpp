// The structure hash over the orchestrator's service record: the rules that make it a stable
// file format for the container engine's hash files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/utils/structhash/struct_hash.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "tests/support/structhash_oracle/tree_builder.hpp"

namespace kestovan::structhash {
namespace {

using openapi::ListServicesResponseService;
using oracle::List;
using oracle::Map;
using oracle::Tree;
using oracle::TreeBuilder;

ListServicesResponseService SampleService() {
  ListServicesResponseService service;
  service.JobId = "job-1";
  service.ServiceUuid = "5e6f7a8b-0000-4000-8000-000000000001";
  service.ServiceId = "web";
  service.CpuLimit = 0.1f;
  service.MemoryLimitMiB = 512;
  service.Count = 3;
  service.CronExpression = "*/5 * * * *";
  service.EnvironmentVariables = {{.Uuid = "v1", .Key = "PORT", .Value = "8080"}};
  openapi::ServiceEnvironmentVariableSecrets secret;
  secret.Key = "TOKEN";
  secret.SecretUuid = "s1";
  service.SensitiveEnvironmentVariables = {secret};
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceId = "db";
  link.ToServicePort = 5432;
  link.Replicas = {{.PrivateIp = "10.0.0.7"}};
  service.Links = {link};
  service.Replicas = {{.PrivateIp = "10.0.0.5"}, {.PrivateIp = "10.0.0.6"}};
  return service;
}

uint64_t Hash(const ListServicesResponseService& service,
              const std::vector<std::string>& ignore = {}) {
  auto hash = GetStructHash(service, ignore);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or(0);
}

TEST(ServiceHashTest, PointsInTimeAreEmptyMapsWhetherSetOrNot) {
  const ListServicesResponseService unset = SampleService();
  ListServicesResponseService set = unset;
  set.NextRunAt = Time::FromUnix(1714557600);
  set.SensitiveEnvironmentVariables[0].LastRefreshSecret = Time::FromUnix(1714550000, 5);
  set.CreatedAt = Time::Now();
  EXPECT_EQ(Hash(set), Hash(unset));

  const Tree tree = TreeBuilder({}).Convert(set);
  const Map& fields = std::get<Map>(tree.value);
  EXPECT_EQ(fields.at("nextRunAt"), Tree(Map{}));
  const auto& secrets = std::get<List>(fields.at("sensitiveEnvironmentVariables").value);
  EXPECT_EQ(std::get<Map>(secrets.at(0).value).at("lastRefreshSecret"), Tree(Map{}));
  EXPECT_EQ(EncodeStructure(Time::Now()), "\xa0");
}

TEST(ServiceHashTest, DottedPathsReachIntoListElementsOfRealRecords) {
  const std::vector<std::string> ignore = {"replicas", "links.replicas", "count"};
  const ListServicesResponseService base = SampleService();
  ListServicesResponseService moved = base;
  moved.Replicas.push_back({.PrivateIp = "10.0.0.9"});
  moved.Links[0].Replicas.clear();
  moved.Count = 5;
  EXPECT_EQ(Hash(moved, ignore), Hash(base, ignore));
  EXPECT_NE(Hash(moved), Hash(base));

  ListServicesResponseService changed = base;
  changed.Links[0].ToServicePort = 5433;
  EXPECT_NE(Hash(changed, ignore), Hash(base, ignore));
}

// The hash files written by earlier runs hold this number for this service: a change of a key,
// a field, a field's kind (a double where a 32-bit float stood) or of a conversion rule shows
// up here before it re-creates every container on upgrade.
TEST(ServiceHashTest, TheHashOfAKnownServiceStaysTheSame) {
  EXPECT_EQ(Hash(SampleService()), 11152466160201403245u);
}

}  // namespace
}  // namespace kestovan::structhash
