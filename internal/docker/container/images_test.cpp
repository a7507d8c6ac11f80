/*
 * Tests how image references are built and how PullImage behaves. The reference tests are tables
 * that need only the environment and a configuration made by Docker(). The PullImageTest cases
 * pull through a real engine from a test registry, while a recording orchestrator plays the secret
 * store and keeps the requests it gets. LogCapture shows which path PullImage took and that no
 * password is printed.
 */
#include "internal/docker/container/images.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/docker/engine/engine_client.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
using testing::RecordingOrchestrator;

// A null value removes the variable while "" sets it to the empty text; the tests need both,
// because an empty variable still overrides the default.
void SetOrUnset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Each row gives the three variables and the full reference expected. With registry "r", name
// "my-nginx" and an empty version the result is "r/my-nginx:", as the empty version replaces the
// built-in one.
TEST(PlatformImageTest, EachPartFromItsVariableWhenSetEvenEmpty) {
  struct Case {
    const char* registry;  // nullptr: unset
    const char* kind;
    const char* name;
    const char* version;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:5001", "ENVOY", nullptr, nullptr, "127.0.0.1:5001/envoy:1.35"},
      {"", "ENVOY", nullptr, nullptr, "/envoy:1.35"},
      {nullptr, "HAPROXY", nullptr, nullptr,
       std::string(KESTOVAN_MARKETPLACE_REGISTRY_DEFAULT) + "/haproxy:3.2"},
      {"r", "GIT", nullptr, "2.45", "r/git:2.45"},
      {"r", "NGINX", "my-nginx", "", "r/my-nginx:"},
      {"r", "VICTORIALOGS", nullptr, nullptr, "r/victoria-logs:1.38"},
      {"r", "BACKUP_VOLUME", nullptr, nullptr, "r/backup-volumes:4.0.0"},
      {"r", "MIMIR", nullptr, nullptr, "r/mimir:2.17"},
      {"r", "ALERTMANAGER", nullptr, nullptr, "r/alertmanager:0.32"},
      {"r", "PROMETHEUS", nullptr, nullptr, "r/prometheus:3.11"},
      {"r", "VECTOR", nullptr, nullptr, "r/vector:0.54"},
  };
  for (const auto& c : cases) {
    // Set or removed again in each row, so no row depends on the registry of the one before.
    SetOrUnset("KESTOVAN_MARKETPLACE_REGISTRY", c.registry);
    const std::string variable = std::string("KESTOVAN_DOCKER_") + c.kind + "_IMAGE";
    SetOrUnset(variable.c_str(), c.name);
    SetOrUnset((variable + "_VERSION").c_str(), c.version);
    EXPECT_EQ(PlatformImageReference(c.kind), c.want) << c.kind;
    // The variables of this kind are removed after the row, so the checks after the loop see the
    // built-in ENVOY defaults.
    unsetenv(variable.c_str());
    unsetenv((variable + "_VERSION").c_str());
  }
  setenv("KESTOVAN_MARKETPLACE_REGISTRY", "r", 1);
  // Image and version are also checked apart, since the joined reference would not show where the
  // split lies.
  auto envoy = GetPlatformImage("ENVOY");
  EXPECT_EQ(envoy.Image, "r/envoy");
  EXPECT_EQ(envoy.ImageVersion, "1.35");
}

// A configuration for "team/api:2" with a sealed password under "secret-1". The tests vary only
// the private flag and the clear credentials, which may be null.
openapi::ServiceConfigurationDockerSchema Docker(bool isPrivate, nlohmann::json clear) {
  openapi::ServiceConfigurationDockerSchema docker;
  docker.Image = "team/api";
  docker.ImageVersion = "2";
  docker.IsPrivateRegistry = isPrivate;
  docker.ClearCredentials = std::move(clear);
  docker.SecretUuid = "secret-1";
  docker.EncryptedValues = std::map<std::string, std::string>{{"password", "sealed"}};
  return docker;
}

// The prefix needs all three: the private flag, a login and a registry. The second row has
// complete credentials but is not marked private, so its reference stays "team/api:2".
TEST(ServiceImageTest, PrivateRegistryPrefixOnlyWithLoginAndRegistry) {
  struct Case {
    bool isPrivate;
    nlohmann::json clear;
    std::string reference;
    std::string registry;  // empty: no record
  };
  const Case cases[] = {
      {false, nullptr, "team/api:2", ""},
      {false, {{"login", "u"}, {"registry", "reg.internal:5000"}}, "team/api:2", ""},
      {true,
       {{"login", "u"}, {"registry", "reg.internal:5000/"}},
       "reg.internal:5000/team/api:2",
       "reg.internal:5000"},
      {true,
       {{"login", "u"}, {"registry", "https://reg.internal:5000/"}},
       "reg.internal:5000/team/api:2",
       "reg.internal:5000"},
      {true,
       {{"login", "u"}, {"registry", "http://reg.internal/path/"}},
       "reg.internal/path/team/api:2",
       "reg.internal/path"},
      // One prefix of each scheme, in this order, and one trailing "/" only.
      {true, {{"login", "u"}, {"registry", "https://http://reg//"}}, "reg//team/api:2", "reg/"},
      {true, {{"login", "u"}}, "team/api:2", ""},
      {true, {{"registry", "reg.internal"}}, "team/api:2", ""},
      {true, nullptr, "team/api:2", ""},
  };
  for (const auto& c : cases) {
    const auto docker = Docker(c.isPrivate, c.clear);
    EXPECT_EQ(ServiceImageReference(docker), c.reference) << c.clear.dump();
    auto info = getPrivateRegistryInfo(docker);
    // An empty expected registry stands for "no record", so one field covers both the presence and
    // the value.
    EXPECT_EQ(info.has_value(), !c.registry.empty()) << c.clear.dump();
    if (info) {
      EXPECT_EQ(info->Registry, c.registry);
      EXPECT_EQ(info->Login, "u");
      EXPECT_EQ(info->SecretUuid, "secret-1");
      EXPECT_EQ(info->EncryptedValues.at("password"), "sealed");
    }
  }
}

class PullImageTest : public ::testing::Test {
 protected:
  // The engine and registry are requirements of the environment, checked before each test of this
  // fixture. `registry` is local to this method, hence the copy into the member.
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    KESTOVAN_REQUIRE_REGISTRY(registry);
    registry_ = registry;
    auto engine = EngineClient::FromEnvironment();
    ASSERT_TRUE(engine.has_value());
    engine_ = std::move(*engine);
  }

  // A pull of the service image from the authenticated registry, written with a scheme and a
  // trailing "/", whose secret holds `password`.
  Result<> PullPrivate(const std::string& password) {
    PullImageInfo info;
    // The image carries the plain address, while the credentials below write it with scheme and
    // slash; the pull works only if both lead to the same registry.
    info.Image = registry_.address + "/service:1";
    info.ServiceUuid = "svc";
    info.WorkspaceUuid = "ws";
    info.EnvironmentUuid = "env";
    info.ServiceConfiguration = Docker(
        true, {{"login", registry_.user}, {"registry", "https://" + registry_.address + "/"}});
    // PullImage looks the password up by the configuration's SecretUuid and then by "password", so
    // the answer must use "secret-1" and that field name.
    orchestrator_.SetSecretAnswer(openapi::GetSecretResponse{
        .DecryptedSecrets = std::map<std::string, std::map<std::string, std::string>>{
            {"secret-1", {{"password", password}}}}});
    // Forced, so an image left on the host by an earlier pull cannot turn the call into a success
    // without asking the registry.
    return PullImage(*engine_, orchestrator_, info, true);
  }

  harness::RegistryAccess registry_;
  std::unique_ptr<EngineClient> engine_;
  RecordingOrchestrator orchestrator_;
};

// The wrong password comes first and must fail with one log line; the right one must then succeed,
// which shows that the failed attempt leaves nothing behind that blocks the next.
TEST_F(PullImageTest, PrivateRegistryWithRightAndWrongPasswords) {
  LogCapture logs;
  auto wrong = PullPrivate("not-the-password");
  ASSERT_FALSE(wrong.has_value());
  const std::string failed = "[Docker] Failed to pull image " + registry_.address + "/service:1: ";
  EXPECT_EQ(logs.CountContaining(failed), 1u);

  auto right = PullPrivate(registry_.password);
  EXPECT_TRUE(right.has_value()) << right.error().message();

  auto requests = orchestrator_.secretRequests();
  // One request for each pull: the password is fetched anew every time and not kept from the first
  // call.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].SecretType, "service");
  EXPECT_EQ(requests[0].WorkspaceUuid, "ws");
  EXPECT_EQ(requests[0].EnvironmentUuid, "env");
  EXPECT_EQ(requests[0].ServiceUuid, "svc");
  EXPECT_FALSE(requests[0].FromWorkspace);
  // The request carries the encrypted value from the configuration; the clear password appears
  // only in the answer.
  EXPECT_EQ(requests[0].Secrets->at("secret-1").at("password"), "sealed");
  // Neither password reaches the log.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(registry_.password), std::string::npos) << line;
    EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
  }
}

// No answer is set on the orchestrator, so GetSecret fails with its own "no secret here".
// PullImage puts its prefix in front and returns before it asks the engine to pull.
TEST_F(PullImageTest, SecretStoreFailureFailsThePull) {
  PullImageInfo info;
  info.Image = registry_.address + "/service:1";
  info.ServiceConfiguration = Docker(true, {{"login", "u"}, {"registry", registry_.address}});
  auto pulled = PullImage(*engine_, orchestrator_, info, true);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "failed to get secrets: no secret here");
}

TEST_F(PullImageTest, WithoutForceAPresentImageIsNotPulledAgain) {
  PullImageInfo info;
  info.Image = registry_.marketplace + "/service:1";
  // Puts the image on the host first. The log capture starts after it, so the lines of this forced
  // pull are not counted below.
  ASSERT_TRUE(PullImage(*engine_, orchestrator_, info, true).has_value());
  LogCapture logs;
  ASSERT_TRUE(PullImage(*engine_, orchestrator_, info, false).has_value());
  // The whole log is compared, so a "Pulling image" line would fail the test as well.
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[Docker] Image " + info.Image + " already pulled"});
  // A missing image is pulled; one the registry does not have fails.
  info.Image = registry_.marketplace + "/no-such-image:1";
  // The engine lists nothing for this reference, so the call goes on to the pull even without
  // force, and the registry's refusal comes back as the error.
  ASSERT_FALSE(PullImage(*engine_, orchestrator_, info, false).has_value());
  EXPECT_EQ(logs.CountContaining("[Docker] Pulling image " + info.Image), 1u);
}

}  // namespace
}  // namespace kestovan::docker
