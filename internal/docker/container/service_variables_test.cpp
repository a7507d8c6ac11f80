/*
 * Runs GetServiceInterpolation against a recording orchestrator and compares the resulting pairs,
 * in order, with what a container should see. A table covers the order, naming and resolving of
 * variables, and a second test covers the secret request and the path on which it fails. Small
 * helpers build secret and link records and flatten an interpolation into comparable pairs.
 */
#include "internal/docker/container/service_variables.hpp"

#include <gtest/gtest.h>

#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
using testing::RecordingOrchestrator;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A vector of pairs keeps order and repeated names, which a map would lose; the links without
// names yield three pairs that all have an empty key.
Pairs Of(const interpolations::Interpolation& interpolation) {
  Pairs out;
  for (const auto& kv : interpolation.KeyValues()) out.emplace_back(kv.Key, kv.Value);
  return out;
}

// The sealed value contains the key, so a recorded request shows which variable supplied each
// entry.
openapi::ServiceEnvironmentVariableSecrets Secret(const std::string& key, const std::string& uuid) {
  openapi::ServiceEnvironmentVariableSecrets secret;
  secret.Key = key;
  secret.SecretUuid = uuid;
  secret.EncryptedValues = std::map<std::string, std::string>{{"value", "sealed-" + key}};
  return secret;
}

// An empty prefix leaves the three variable names empty while the port is still set.
openapi::ListServicesResponseServiceLink Link(const std::string& prefix, int32_t port) {
  openapi::ListServicesResponseServiceLink link;
  link.LocalExposedPort = port;
  if (!prefix.empty()) {
    link.VariableHost = prefix + "_HOST";
    link.VariablePort = prefix + "_PORT";
    link.VariableAddress = prefix + "_ADDR";
  }
  return link;
}

TEST(ServiceInterpolationTest, PlainThenSecretsThenThreePerLink) {
  struct Case {
    const char* what;
    openapi::ListServicesResponseService service;
    // Left empty for services without secret variables, where the store must not be asked at all.
    std::optional<openapi::GetSecretResponse> secrets;
    Pairs want;
  };
  openapi::ListServicesResponseService plain;
  // B refers to A, so its expected value "x1" shows that the pairs come out with placeholders
  // resolved.
  plain.EnvironmentVariables = {{.Key = "A", .Value = "1"}, {.Key = "B", .Value = "x%A%"}};
  plain.Links = {Link("SERVICE", 7001)};

  openapi::ListServicesResponseService secret = plain;
  secret.Links = {};
  // Both variables name the uuid "s1", so its value goes to TOKEN, the first, and AGAIN gets no
  // pair. The answer also holds "s9", which no variable names; its value ends up under the empty
  // name and comes before TOKEN because secrets are added in name order.
  secret.SensitiveEnvironmentVariables = {Secret("TOKEN", "s1"), Secret("AGAIN", "s1")};

  openapi::ListServicesResponseService unnamed;
  unnamed.Links = {Link("", 80)};

  openapi::ListServicesResponseService late;
  // URL is added before DB_ADDR exists, so the expected value needs placeholders to be resolved
  // against the whole set, not just the variables added earlier.
  late.EnvironmentVariables = {{.Key = "URL", .Value = "http://%DB_ADDR%/"}};
  late.Links = {Link("DB", 5432)};

  const Case cases[] = {
      {"link variables after the plain ones",
       plain,
       {},
       {{"A", "1"},
        {"B", "x1"},
        {"SERVICE_HOST", "kestovan-service-mesh"},
        {"SERVICE_PORT", "7001"},
        {"SERVICE_ADDR", "kestovan-service-mesh:7001"}}},
      {"a secret named by its first variable",
       secret,
       openapi::GetSecretResponse{.DecryptedSecrets =
                                      std::map<std::string, std::map<std::string, std::string>>{
                                          {"s1", {{"value", "clear"}}}, {"s9", {{"v", "orphan"}}}}},
       {{"A", "1"}, {"B", "x1"}, {"", "orphan"}, {"TOKEN", "clear"}}},
      {"links without variable names still add three",
       unnamed,
       {},
       {{"", "kestovan-service-mesh"}, {"", "80"}, {"", "kestovan-service-mesh:80"}}},
      {"a value resolves a link variable added after it",
       late,
       {},
       {{"URL", "http://kestovan-service-mesh:5432/"},
        {"DB_HOST", "kestovan-service-mesh"},
        {"DB_PORT", "5432"},
        {"DB_ADDR", "kestovan-service-mesh:5432"}}},
  };
  for (const auto& c : cases) {
    // A new orchestrator for each case keeps the request count below from adding up across cases.
    RecordingOrchestrator orchestrator;
    orchestrator.SetSecretAnswer(c.secrets);
    auto interpolation = GetServiceInterpolation(orchestrator, c.service, "unused");
    ASSERT_TRUE(interpolation.has_value()) << c.what;
    EXPECT_EQ(Of(*interpolation), c.want) << c.what;
    EXPECT_EQ(orchestrator.secretRequests().size(),
              c.service.SensitiveEnvironmentVariables.empty() ? 0u : 1u)
        << c.what;
  }
}

TEST(ServiceInterpolationTest, SecretRequestAndItsFailure) {
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "svc";
  service.WorkspaceUuid = "ws";
  service.EnvironmentUuid = "env";
  service.SensitiveEnvironmentVariables = {Secret("TOKEN", "s1"), Secret("OTHER", "s2")};
  // No secret answer is set, so the request fails with "no secret here".
  RecordingOrchestrator orchestrator;
  LogCapture logs;
  auto interpolation = GetServiceInterpolation(orchestrator, service, "");
  ASSERT_FALSE(interpolation.has_value());
  // The same error is logged twice, first by GetSensitiveEnvVars and then by GetServiceVariables
  // as it passes the failure on.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[Docker] Failed to get secrets: no secret here",
                              "[Docker] Failed to get sensitive env vars: no secret here"}));
  // The request is recorded although it failed, so its fields can be checked here.
  auto requests = orchestrator.secretRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SecretType, "service");
  EXPECT_EQ(requests[0].WorkspaceUuid, "ws");
  EXPECT_EQ(requests[0].EnvironmentUuid, "env");
  EXPECT_EQ(requests[0].ServiceUuid, "svc");
  EXPECT_FALSE(requests[0].FromWorkspace);
  // Two different uuids travel in one request, each with its own encrypted values.
  EXPECT_EQ(*requests[0].Secrets,
            (std::map<std::string, std::map<std::string, std::string>>{
                {"s1", {{"value", "sealed-TOKEN"}}}, {"s2", {{"value", "sealed-OTHER"}}}}));
}

}  // namespace
}  // namespace kestovan::docker
