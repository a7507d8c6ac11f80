// RunContainer on the real engine: what it creates, and what a failure leaves behind.

#include <gmock/gmock.h>

#include <algorithm>

#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/host_files.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
namespace fs = std::filesystem;

using harness::FreePort;

// Adds nothing to EngineCoreTest; it gives these tests a suite name of their own.
class LaunchTest : public testing::EngineCoreTest {};

// Launches one service that uses most of the description at once and compares what the engine
// reports with it. A side task of the same main container follows, then a second launch under the
// same name.
TEST_F(LaunchTest, TheContainerIsWhatTheServiceDescribes) {
  const std::string main = Main("run");
  auto service = Service();
  // ALPHA refers to GREETING, so values are filled in as well: "%GREETING%-a" must reach the
  // container as "hello-a".
  service.EnvironmentVariables = {{.Key = "GREETING", .Value = "hello"},
                                  {.Key = "ALPHA", .Value = "%GREETING%-a"}};
  // %MISSING% names no variable and must stay as written. The command ends in a program that keeps
  // running, since the test checks State.Running afterwards.
  service.ServiceConfiguration.Docker.Command =
      R"(["sh","-c","echo %GREETING% %MISSING%; exec /usr/local/bin/kestovan-idle"])";
  // Args follow Command in one list: three elements from Command and this one give the four of Cmd
  // below.
  service.ServiceConfiguration.Docker.Args = R"(["%ALPHA%"])";
  service.ServiceConfiguration.Docker.Hostname = "web-host";
  service.CpuLimit = 500;
  service.MemoryLimitMiB = 256;
  openapi::ServiceVolumeSchema data, shared, nfs;
  data.Name = "data";
  data.Path = "/data";
  shared.Name = "ignored";
  shared.Path = "/shared";
  shared.PersistentSharedVolumeUuid = "psv-" + run_.token();
  nfs.Name = "nfs";
  nfs.Path = "/nfs";
  nfs.SharedVolumeNfsUuid = "nfs-1";
  // The NFS volume stands between the other two, so the mount list below shows that it is skipped
  // without disturbing their order.
  service.Volumes = {data, nfs, shared};
  openapi::ServiceFile file;
  // The host file is expected under the short name "1a2b3c4d", not under the whole uuid.
  file.Uuid = "1a2b3c4d-0000";
  file.Path = "/etc/app.conf";
  file.Content = "Z3JlZXRpbmc9JUdSRUVUSU5HJQ==";  // greeting=%GREETING%
  file.Interpolate = true;
  file.Perms = "644";
  service.Files = {file};

  LogCapture logs;
  auto ran = client_->RunContainer(service, main, true, true, std::nullopt);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  const auto inspected = Inspect(main);
  ASSERT_FALSE(inspected.is_null());
  EXPECT_EQ(
      logs.CountContaining("[Docker] Container launched: " + inspected["Id"].get<std::string>()),
      1u);
  EXPECT_TRUE(inspected["State"]["Running"].get<bool>());

  const auto& config = inspected["Config"];
  EXPECT_EQ(config["Image"], registry_.marketplace + "/service:1");
  EXPECT_EQ(config["Hostname"], "web-host");
  EXPECT_EQ(config["Cmd"],
            nlohmann::json({"sh", "-c", "echo hello %MISSING%; exec /usr/local/bin/kestovan-idle",
                            "hello-a"}));
  // The engine's list may also hold variables that come from the image, so only the two of the
  // service are kept, in the order reported.
  std::vector<std::string> env = config["Env"];
  std::vector<std::string> ours;
  for (const auto& e : env) {
    if (e.starts_with("GREETING=") || e.starts_with("ALPHA=")) ours.push_back(e);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"GREETING=hello", "ALPHA=hello-a"}));
  EXPECT_EQ(config["Labels"]["io.kestovan.service-uuid"], service.ServiceUuid);
  EXPECT_EQ(config["Labels"]["io.kestovan.resource-id"], "web");
  EXPECT_EQ(config["Labels"]["io.kestovan.environment-uuid"], "env-1");
  EXPECT_EQ(config["Labels"]["io.kestovan.main-container-id"], main);
  EXPECT_EQ(config["Labels"]["io.kestovan.managed"], "true");
  EXPECT_EQ(config["Labels"]["io.kestovan.aggregate-logs"], "true");
  // The label marks side tasks; the main container must not have it at all, not even with an empty
  // value.
  EXPECT_FALSE(config["Labels"].contains("io.kestovan.side-task-name"));

  const auto& host = inspected["HostConfig"];
  // CpuLimit counts thousandths of a CPU and NanoCpus billionths: 500 * 1,000,000 = 500,000,000,
  // half a CPU.
  EXPECT_EQ(host["NanoCpus"], 500000000);
  // 256 MiB * 1,048,576 = 268,435,456 bytes.
  EXPECT_EQ(host["Memory"], 268435456);
  std::vector<std::pair<std::string, std::string>> mounts;
  for (const auto& m : host["Mounts"]) {
    EXPECT_EQ(m["Type"], "bind");
    mounts.emplace_back(m["Source"], m["Target"]);
  }
  // RunContainer appends the file mounts to the service's own volumes, so the file comes last. The
  // shared volume's source is built from its uuid, and its name "ignored" appears nowhere.
  EXPECT_EQ(mounts, (std::vector<std::pair<std::string, std::string>>{
                        {(VolumeDir(main) / "data").string(), "/data"},
                        {(root_ / "home/.kestovan/persistent-shared-volumes" /
                          shared.PersistentSharedVolumeUuid / "data")
                             .string(),
                         "/shared"},
                        {(VolumeDir(main) / "1a2b3c4d").string(), "/etc/app.conf"}}));
  // The content was decoded from Base64 and its variable filled in before the file was written.
  EXPECT_EQ(ReadHostFile(VolumeDir(main) / "1a2b3c4d").value_or(""), "greeting=hello");
  EXPECT_TRUE(host["PortBindings"].is_null() || host["PortBindings"].empty());

  std::vector<std::string> networks;
  for (const auto& [name, _] : inspected["NetworkSettings"]["Networks"].items()) {
    networks.push_back(name);
  }
  // Exactly one network, named after the container: the launch names it as endpoint, so the
  // container does not join the default one too.
  EXPECT_EQ(networks, std::vector<std::string>{main});
  // The fallbacks differ on purpose: if both calls failed, "" and "x" would still not compare
  // equal.
  EXPECT_EQ(getContainerHash(main).value_or(""), computeServiceHash(service).value_or("x"));

  // A side task shares the main container's network and volume directories.
  const std::string side = main + "-side-task-worker";
  // RunContainer derives the main container from the name before "-side-task-". The mount source
  // and network checked below therefore belong to `main`, not to the side task.
  auto sideService = Service();
  sideService.Volumes = {data};
  ASSERT_TRUE(client_->RunContainer(sideService, side, true, false, std::nullopt).has_value());
  const auto sideInspected = Inspect(side);
  EXPECT_EQ(sideInspected["Config"]["Labels"]["io.kestovan.side-task-name"], "worker");
  EXPECT_EQ(sideInspected["Config"]["Labels"]["io.kestovan.main-container-id"], main);
  EXPECT_EQ(sideInspected["Config"]["Labels"]["io.kestovan.aggregate-logs"], "false");
  EXPECT_EQ(sideInspected["HostConfig"]["Mounts"][0]["Source"],
            (VolumeDir(main) / "data").string());
  EXPECT_TRUE(sideInspected["NetworkSettings"]["Networks"].contains(main));

  // Running it again replaces the container.
  ASSERT_TRUE(client_->RunContainer(service, main, true, true, std::nullopt).has_value());
  // A new id proves that the old container was removed; had it stayed, the create would have
  // failed on the name.
  EXPECT_NE(Inspect(main)["Id"], inspected["Id"]);
}

// Covers the two ways a port reaches the host: the envoy sidecar publishes it through a binding,
// while the custom load balancer shares the host's network and needs none.
TEST_F(LaunchTest, SidecarPortsAndTheCustomLoadBalancersHostNetwork) {
  const std::string main = Main("mesh");
  const std::string sidecar = main + "-side-task-envoy-proxy";
  // The binding uses the same number on the host, so a fixed port could clash with something
  // already listening there.
  const int port = FreePort();
  auto service = Service();
  service.Ports = {{.ServicePort = port, .Protocol = "tcp", .IsPublic = false}};
  ASSERT_TRUE(
      client_->RunContainer(service, sidecar, true, false, RestartPolicy{"unless-stopped", 0})
          .has_value());
  const auto inspected = Inspect(sidecar);
  const std::string key = std::to_string(port) + "/tcp";
  EXPECT_EQ(inspected["HostConfig"]["PortBindings"][key],
            nlohmann::json::parse(R"([{"HostIp":"0.0.0.0","HostPort":")" + std::to_string(port) +
                                  R"("}])"));
  EXPECT_TRUE(inspected["Config"]["ExposedPorts"].contains(key));
  EXPECT_EQ(inspected["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(inspected["Config"]["Labels"]["io.kestovan.side-task-name"], "envoy-proxy");
  EXPECT_TRUE(inspected["NetworkSettings"]["Networks"].contains(main));

  const std::string custom = Main("clb");
  auto lb = Service("custom-load-balancer");
  // The load balancer gets the same ports as the sidecar, so the missing bindings below come from
  // its kind and not from an empty port list.
  lb.Ports = service.Ports;
  ASSERT_TRUE(client_->RunContainer(lb, custom, true, true, std::nullopt).has_value());
  const auto lbInspected = Inspect(custom);
  EXPECT_EQ(lbInspected["HostConfig"]["NetworkMode"], "host");
  std::vector<std::string> networks;
  for (const auto& [name, _] : lbInspected["NetworkSettings"]["Networks"].items()) {
    networks.push_back(name);
  }
  // LaunchContainer leaves the endpoint list empty for this service id, so "host" is the only
  // network.
  EXPECT_EQ(networks, std::vector<std::string>{"host"});
  EXPECT_TRUE(lbInspected["HostConfig"]["PortBindings"].is_null() ||
              lbInspected["HostConfig"]["PortBindings"].empty());
  // The network is still created, because LaunchContainer ensures it before it looks at the
  // service id.
  EXPECT_TRUE(NetworkExists(custom));
}

// The create succeeds and the start fails, so LaunchContainer runs CleanupContainer without
// volumes. The test checks what that removes and what it keeps.
TEST_F(LaunchTest, AFailedStartLeavesNoContainerNoHashAndNoImage) {
  const std::string main = Main("broken");
  auto service = Service();
  // The clean-up is expected to remove the image too, so this test must not use one that others
  // rely on.
  UseImageOfItsOwn(service);
  service.ServiceConfiguration.Docker.Command = R"(["/no/such/program"])";
  // RunContainer writes the hash only after a successful start. Without this earlier one, the
  // missing hash below would not show that the clean-up deletes it.
  ASSERT_TRUE(writeContainerHash(main, "1").has_value());  // from an earlier run
  // Created beforehand so that there is volume data for the clean-up to spare.
  ASSERT_TRUE(MakeDirectories(VolumeDir(main) / "data", 0755).has_value());

  LogCapture logs;
  auto ran = client_->RunContainer(service, main, true, true, std::nullopt);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(logs.CountContaining("[Docker] Failed to start container: "), 1u);
  // The same error is logged twice: LaunchContainer names the step that failed, then RunContainer
  // reports the launch as a whole.
  EXPECT_EQ(logs.CountContaining("[Docker] Launch error: "), 1u);
  EXPECT_TRUE(Inspect(main).is_null());
  EXPECT_FALSE(getContainerHash(main).has_value());
  EXPECT_FALSE(fs::exists(MetadataDir(main)));
  EXPECT_FALSE(NetworkExists(main));
  EXPECT_FALSE(ImageExists(service.ServiceConfiguration.Docker.Image + ":1"));
  EXPECT_TRUE(fs::exists(VolumeDir(main) / "data"));  // volumes are kept
}

// A secret variable as the service carries it, still sealed. Its uuid must match a key given to
// SecretAnswer, from which the clear text comes.
openapi::ServiceEnvironmentVariableSecrets SecretVariable(const std::string& key,
                                                          const std::string& uuid) {
  openapi::ServiceEnvironmentVariableSecrets secret;
  secret.Key = key;
  secret.SecretUuid = uuid;
  secret.EncryptedValues = std::map<std::string, std::string>{{"value", "sealed"}};
  return secret;
}

// Wraps each clear text as the field "value" under its secret's uuid. The map is taken by value so
// that the texts can be moved out of it.
openapi::GetSecretResponse SecretAnswer(std::map<std::string, std::string> valueByUuid) {
  std::map<std::string, std::map<std::string, std::string>> secrets;
  for (auto& [uuid, value] : valueByUuid) secrets[uuid] = {{"value", std::move(value)}};
  return {.DecryptedSecrets = std::move(secrets)};
}

// The engine refuses an environment entry without a name ("=value"): a link that names no
// variables, a plain variable or a secret without a key are left out, the secret with a line
// that names the service and never shows the value.
TEST_F(LaunchTest, VariablesWithoutANameStayOutOfTheEnvironment) {
  const std::string main = Main("unnamed");
  auto service = Service();
  service.EnvironmentVariables = {{.Key = "", .Value = "plain"},
                                  {.Key = "GREETING", .Value = "hi"}};
  // Only the port is set; the link has no variable names, so it has nothing to add to the
  // environment.
  openapi::ListServicesResponseServiceLink link;
  link.LocalExposedPort = 7001;
  service.Links = {link};
  // The unnamed secret stands before a named one, which shows that leaving it out does not end the
  // list early.
  service.SensitiveEnvironmentVariables = {SecretVariable("", "s-unnamed"),
                                           SecretVariable("TOKEN", "s-token")};
  // Both secrets get an answer, so the first is left out for its missing name and not for a
  // missing value.
  orchestrator_->SetSecretAnswer(
      SecretAnswer({{"s-unnamed", "clear-unnamed-value"}, {"s-token", "clear-token-value"}}));

  LogCapture logs;
  auto ran = client_->RunContainer(service, main, true, true, std::nullopt);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  std::vector<std::string> env = Inspect(main)["Config"]["Env"];
  for (const auto& entry : env) EXPECT_FALSE(entry.starts_with("=")) << entry;
  EXPECT_NE(std::find(env.begin(), env.end(), "GREETING=hi"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TOKEN=clear-token-value"), env.end());
  // The line must appear once although the launch succeeds; the two checks after it make sure that
  // neither clear text went into the log.
  EXPECT_EQ(logs.CountContaining("[Docker] A secret variable of service " + service.ServiceUuid +
                                 " has no name, left out of the environment"),
            1u);
  EXPECT_FALSE(logs.Contains("clear-unnamed-value"));
  EXPECT_FALSE(logs.Contains("clear-token-value"));
}

// The engine's error quotes the command it could not run, filled with a secret: the error logged
// and returned (and so reported) shows the mask instead.
TEST_F(LaunchTest, EngineErrorsComeMaskedWithTheSecretValues) {
  const std::string main = Main("masked");
  auto service = Service();
  UseImageOfItsOwn(service);
  // Filled in, this becomes /no/such/clear-token-value, a program that does not exist, so the
  // start fails with an error that quotes the secret.
  service.ServiceConfiguration.Docker.Command = R"(["/no/such/%TOKEN%"])";
  service.SensitiveEnvironmentVariables = {SecretVariable("TOKEN", "s-token")};
  orchestrator_->SetSecretAnswer(SecretAnswer({{"s-token", "clear-token-value"}}));

  LogCapture logs;
  auto ran = client_->RunContainer(service, main, true, true, std::nullopt);
  ASSERT_FALSE(ran.has_value());
  // Only the secret's text is replaced; the path around it stays, so the message still tells what
  // could not be run.
  EXPECT_THAT(ran.error().message(), ::testing::HasSubstr("/no/such/****"));
  EXPECT_THAT(ran.error().message(), ::testing::Not(::testing::HasSubstr("clear-token-value")));
  EXPECT_EQ(logs.CountContaining("[Docker] Failed to start container: "), 1u);
  EXPECT_TRUE(logs.Contains("/no/such/****"));
  // Covers the whole captured log, including the "Launch error" line that RunContainer adds from
  // the returned error.
  EXPECT_FALSE(logs.Contains("clear-token-value"));
}

// The pull runs beside the removal of an earlier container, but LaunchContainer waits for its
// result before the create. A failed pull therefore ends the launch with no container, and with no
// hash, which is written last.
TEST_F(LaunchTest, AFailedPullCreatesNothing) {
  const std::string main = Main("nopull");
  auto service = Service();
  service.ServiceConfiguration.Docker.Image = registry_.marketplace + "/no-such-image";
  LogCapture logs;
  ASSERT_FALSE(client_->RunContainer(service, main, true, true, std::nullopt).has_value());
  EXPECT_EQ(logs.CountContaining("[Docker] Failed to pull image: "), 1u);
  EXPECT_TRUE(Inspect(main).is_null());
  EXPECT_FALSE(getContainerHash(main).has_value());
}

// RunContainer checks each name that becomes a path component before it computes, fetches or
// creates anything. Each row spoils one of them and must be refused with the matching message.
TEST_F(LaunchTest, ATraversalNameIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* what;
    std::string containerId;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(openapi::ListServicesResponseService&);
    std::string error;
  };
  const std::string main = Main("trav");
  // Only the first row has a bad container name. The others use the valid `main`, so they get past
  // that check and reach the one for files or volumes.
  const Case cases[] = {
      {"container name", "0a1b2c3d-x/../../..-" + run_.token(), [](auto&) {},
       "invalid container name"},
      {"file name", main,
       [](auto& s) { s.Files = {{.Uuid = "../../../etc/cron.d/x", .Content = "eA=="}}; },
       "invalid file name"},
      {"volume name", main, [](auto& s) { s.Volumes = {{.Name = "..", .Path = "/x"}}; },
       "invalid volume name"},
      {"persistent shared volume", main,
       [](auto& s) {
         // The name "v" is valid; with a shared volume uuid set, the uuid is what becomes part of
         // the path and is checked instead of the name.
         s.Volumes = {{.Name = "v", .Path = "/x", .PersistentSharedVolumeUuid = "../../x"}};
       },
       "invalid persistent shared volume uuid"},
  };
  for (const auto& c : cases) {
    auto service = Service();
    c.change(service);
    auto ran = client_->RunContainer(service, c.containerId, true, true, std::nullopt);
    ASSERT_FALSE(ran.has_value()) << c.what;
    // Only the start is compared, which is enough to tell which of the checks refused the value.
    EXPECT_TRUE(ran.error().message().starts_with(c.error)) << ran.error().message();
  }
  EXPECT_TRUE(Inspect(main).is_null());
  EXPECT_FALSE(NetworkExists(main));
  // Neither folder exists under the test's root, so no metadata or volume directory was made for
  // any row.
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_FALSE(fs::exists(root_ / "home"));
  // No secret was asked for either, which shows that the check comes before the variables are
  // fetched.
  EXPECT_TRUE(orchestrator_->secretRequests().empty());
}

}  // namespace
}  // namespace kestovan::docker
