/*
 * Checks how a service description and a container name become the engine configuration, and how
 * the docker command texts become an argument list. Variables() and Service() make the inputs, and
 * Build() wraps them in the input struct for BuildContainerSpec, so a test states just what it
 * changes. The command tests call BuildCommand directly, since it needs no service. Expected
 * values are compared with the returned structs, except for the GPU request, which is read from
 * the JSON body made from them. Failures are checked together with the log line they leave, as
 * callers get the reason there too.
 */
#include "internal/docker/container/container_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/docker/engine/engine_json.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using test_support::LogCapture;
using Command = std::optional<std::vector<std::string>>;

// Pairs are added one by one in the given order and a repeated name is passed on as it stands; the
// environment test below relies on both.
interpolations::Interpolation Variables(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto interpolation = interpolations::Interpolation::New();
  for (const auto& [k, v] : pairs) interpolation.Add(k, v);
  return interpolation;
}

// The order of the two steps shows in the quote case: replacing %V% before decoding would turn the
// text into ["echo","x","--evil"], three arguments in place of two.
TEST(BuildCommandTest, DecodedFirstThenEachElementInterpolated) {
  struct Case {
    const char* what;
    std::string command;
    std::string args;
    std::vector<std::pair<std::string, std::string>> variables;
    Command want;
  };
  // An unset name and a name with an empty value give the same result: the placeholder stays in
  // the text as written. With both lists empty the wanted value is nullopt, not an empty list, so
  // that no command is set and the image's own one applies.
  const Case cases[] = {
      {"set",
       R"(["sh","-c","echo %GREETING%"])",
       "",
       {{"GREETING", "hello"}},
       std::vector<std::string>{"sh", "-c", "echo hello"}},
      {"unset",
       R"(["sh","-c","echo %GREETING%"])",
       "",
       {},
       std::vector<std::string>{"sh", "-c", "echo %GREETING%"}},
      {"empty",
       R"(["sh","-c","echo %GREETING%"])",
       "",
       {{"GREETING", ""}},
       std::vector<std::string>{"sh", "-c", "echo %GREETING%"}},
      {"args appended",
       R"(["serve"])",
       R"(["--port","%PORT%"])",
       {{"PORT", "8080"}},
       std::vector<std::string>{"serve", "--port", "8080"}},
      {"only args", "", R"(["--verbose"])", {}, std::vector<std::string>{"--verbose"}},
      {"neither", "", "", {}, std::nullopt},
      {"a quote in a value stays one argument",
       R"(["echo","%V%"])",
       "",
       {{"V", R"(x","--evil)"}},
       std::vector<std::string>{"echo", R"(x","--evil)"}},
      {"a backslash in a value stays as it is",
       R"(["echo","%V%"])",
       "",
       {{"V", R"(a\"b)"}},
       std::vector<std::string>{"echo", R"(a\"b)"}},
  };
  for (const auto& c : cases) {
    openapi::ServiceConfigurationDockerSchema docker;
    docker.Command = c.command;
    docker.Args = c.args;
    auto command = BuildCommand(docker, Variables(c.variables));
    // Two layers are checked here: the outer Result says whether the lists decoded, the optional
    // inside it whether there is a command. Stopping at a failed decode keeps the next line from
    // reading a value that is not there.
    ASSERT_TRUE(command.has_value()) << c.what << ": " << command.error().message();
    EXPECT_EQ(*command, c.want) << c.what;
  }
}

// Text that is no JSON, JSON that is no list, and a list with an element that is no text are each
// refused. In the third case the Command decodes and the Args do not, so the line must quote the
// Args text and say "command args".
TEST(BuildCommandTest, AListThatDoesNotDecodeFailsWithItsLogLine) {
  const struct {
    std::string command, args, logPrefix;
  } cases[] = {
      {"sh -c true", "", "[Docker] Failed to convert command 'sh -c true' to string array: "},
      {R"({"a":1})", "", R"([Docker] Failed to convert command '{"a":1}' to string array: )"},
      {R"(["ok"])", R"(["x",1])",
       R"([Docker] Failed to convert command args '["x",1]' to string array: )"},
  };
  for (const auto& c : cases) {
    openapi::ServiceConfigurationDockerSchema docker;
    docker.Command = c.command;
    docker.Args = c.args;
    // Made anew in each round, so that the count of one line below belongs to this case alone.
    LogCapture logs;
    EXPECT_FALSE(BuildCommand(docker, Variables({})).has_value()) << c.command;
    ASSERT_EQ(logs.Lines().size(), 1u);
    // Just the start is compared, because the rest of the line is the decoder's own wording.
    EXPECT_TRUE(logs.Lines()[0].starts_with(c.logPrefix)) << logs.Lines()[0];
  }
}

// The web service most tests start from. It has no command, no limits and no GPU flag set here, so
// a test that needs one sets it on its copy.
openapi::ListServicesResponseService Service(const std::string& serviceId) {
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "svc-uuid";
  service.ServiceId = serviceId;
  service.EnvironmentUuid = "env-uuid";
  service.ServiceConfiguration.Docker.Image = "team/web";
  service.ServiceConfiguration.Docker.ImageVersion = "3";
  service.ServiceConfiguration.Docker.Hostname = "web-host";
  // One port is public and one is not, and they differ in protocol. The load balancer case expects
  // both to be published, which shows that IsPublic does not decide it.
  service.Ports = {{.ServicePort = 8080, .Protocol = "tcp", .IsPublic = false},
                   {.ServicePort = 53, .Protocol = "udp", .IsPublic = true}};
  return service;
}

// The input struct holds references to the service, the name, the variables and the policy. They
// stay valid because the spec is built within this call, while the arguments and the local
// variables still exist.
Result<ContainerSpec> Build(const openapi::ListServicesResponseService& service,
                            const std::string& containerId,
                            const std::optional<RestartPolicy>& policy = std::nullopt,
                            const interpolations::Interpolation& interpolation = Variables({})) {
  ServiceVariables variables;
  variables.interpolation = interpolation;
  return BuildContainerSpec({.service = service,
                             .containerId = containerId,
                             .variables = variables,
                             .managed = true,
                             .aggregateLogs = false,
                             .restartPolicy = policy});
}

// The container name carries two of the labels: it is split at "-side-task-", which gives the main
// container id 0a1b2c3d-web-4e5f6a7b and the side task name migrate.
TEST(BuildContainerSpecTest, ImageLabelsEnvironmentAndHost) {
  auto variables = Variables({{"B", "2"}, {"A", "1"}, {"B", "again"}});
  auto spec = Build(Service("web"), "0a1b2c3d-web-4e5f6a7b-side-task-migrate",
                    RestartPolicy{"unless-stopped", 0}, variables);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->config.Image, "team/web:3");
  EXPECT_EQ(spec->config.Hostname, "web-host");
  // Neither sorted nor merged: B comes before A as it was added, and its second value stays as an
  // entry of its own.
  EXPECT_EQ(spec->config.Env, (std::vector<std::string>{"B=2", "A=1", "B=again"}));
  EXPECT_EQ(spec->config.Labels, (std::map<std::string, std::string>{
                                     {"io.kestovan.service-uuid", "svc-uuid"},
                                     {"io.kestovan.resource-id", "web"},
                                     {"io.kestovan.environment-uuid", "env-uuid"},
                                     {"io.kestovan.main-container-id", "0a1b2c3d-web-4e5f6a7b"},
                                     {"io.kestovan.managed", "true"},
                                     {"io.kestovan.aggregate-logs", "false"},
                                     {"io.kestovan.side-task-name", "migrate"}}));
  EXPECT_FALSE(spec->config.Cmd.has_value());
  ASSERT_TRUE(spec->hostConfig.RestartPolicy.has_value());
  EXPECT_EQ(spec->hostConfig.RestartPolicy->Name, "unless-stopped");
  EXPECT_EQ(spec->hostConfig.NetworkMode, "");
  // The service does list ports 8080 and 53, but a side task of this name on an ordinary service
  // publishes none of them.
  EXPECT_TRUE(spec->config.ExposedPorts.empty());
  EXPECT_TRUE(spec->hostConfig.PortBindings.empty());
}

// Worked numbers: 500 millicores times 1,000,000 are 500,000,000 nano-CPUs, and 256 MiB times
// 1,048,576 are 268,435,456 bytes. As a float, 0.1 is slightly more than 0.1, so the product is a
// little over 100,000 and the fraction is cut off. Negative limits must come out as 0, which means
// no limit, and not as negative numbers.
TEST(BuildContainerSpecTest, LimitsInNanoCpusAndBytes) {
  const struct {
    float cpu, memory;
    int64_t nanoCpus, bytes;
  } cases[] = {
      {500, 256, 500000000, 268435456},
      {0, 0, 0, 0},
      {-5, -1, 0, 0},
      {0.1f, 0.5f, 100000, 524288},
      {1500, 1024, 1500000000, 1073741824},
  };
  for (const auto& c : cases) {
    auto service = Service("web");
    service.CpuLimit = c.cpu;
    service.MemoryLimitMiB = c.memory;
    auto spec = Build(service, "0a1b2c3d-web-4e5f6a7b");
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->hostConfig.NanoCpus, c.nanoCpus) << c.cpu;
    EXPECT_EQ(spec->hostConfig.Memory, c.bytes) << c.memory;
  }
}

TEST(BuildContainerSpecTest, PublishedPortsByKindOfContainer) {
  auto bound = [](const ContainerSpec& spec) {
    std::vector<std::string> out;
    for (const auto& [key, bindings] : spec.hostConfig.PortBindings) {
      for (const auto& b : bindings) out.push_back(key + "@" + b.HostIp + ":" + b.HostPort);
    }
    return out;
  };
  auto lb = Build(Service("load-balancer"), "0a1b2c3d-lb-4e5f6a7b");
  ASSERT_TRUE(lb.has_value());
  // The entries come in the text order of their keys, "53/udp" before "8080/tcp", although the
  // service lists 8080 first.
  EXPECT_EQ(bound(*lb), (std::vector<std::string>{"53/udp@0.0.0.0:53", "8080/tcp@0.0.0.0:8080"}));
  EXPECT_EQ(lb->config.ExposedPorts, (std::set<std::string>{"53/udp", "8080/tcp"}));

  // The service is the ordinary web one; the name's ending "-side-task-envoy-proxy" is what makes
  // it a mesh sidecar that publishes like the load balancer.
  auto sidecar = Build(Service("web"), "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy");
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(bound(*sidecar), bound(*lb));

  // The service's own ports 8080 and 53 are ignored here. Port 6000 is bound to the loopback
  // address, so other machines cannot reach it.
  auto vector = Build(Service("monitoring-vector-client"), "vector-client");
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(bound(*vector), std::vector<std::string>{"6000/tcp@127.0.0.1:6000"});
  EXPECT_EQ(vector->config.ExposedPorts, std::set<std::string>{"6000/tcp"});

  auto replica = Build(Service("web"), "0a1b2c3d-web-4e5f6a7b");
  ASSERT_TRUE(replica.has_value());
  EXPECT_TRUE(bound(*replica).empty());

  // In the host's network the container's ports are the host's ports already, so no bindings are
  // expected even though the service lists two.
  auto custom = Build(Service("custom-load-balancer"), "0a1b2c3d-clb-4e5f6a7b");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->hostConfig.NetworkMode, "host");
  EXPECT_TRUE(bound(*custom).empty());

  // Port numbers above 65535 or below zero are refused, and so is a protocol with a trailing line
  // feed or one the engine does not know. One such port fails the whole build with a single log
  // line.
  for (const auto& [port, protocol] : std::vector<std::pair<int32_t, std::string>>{
           {70000, "tcp"}, {-1, "tcp"}, {80, "tcp\n"}, {80, "http"}}) {
    auto service = Service("load-balancer");
    service.Ports = {{.ServicePort = port, .Protocol = protocol}};
    LogCapture logs;
    EXPECT_FALSE(Build(service, "0a1b2c3d-lb-4e5f6a7b").has_value()) << port << protocol;
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_TRUE(logs.Lines()[0].starts_with("[Docker] Launch error: invalid ")) << logs.Lines()[0];
  }
}

TEST(BuildContainerSpecTest, SidecarPidModeAndGpuRequest) {
  auto service = Service("web");
  service.UseNvidiaGpu = true;
  setenv("ENVOY_PID_MODE", "", 1);
  auto sidecar = Build(service, "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy");
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->hostConfig.PidMode, "");
  // The variable is read at each build: the same process gets a different PID mode right after the
  // change. An empty value, as set above, counts as not set.
  setenv("ENVOY_PID_MODE", "1", 1);
  sidecar = Build(service, "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy");
  EXPECT_EQ(sidecar->hostConfig.PidMode, "host");
  // Built while the variable is still "1": it affects the mesh sidecar and leaves the replica in
  // its own PID namespace.
  auto replica = Build(service, "0a1b2c3d-web-4e5f6a7b");
  EXPECT_EQ(replica->hostConfig.PidMode, "");
  // The environment belongs to the whole process, so tests that run later would see the value if
  // it stayed.
  unsetenv("ENVOY_PID_MODE");

  // The engine sees one request for every device with the gpu capability.
  auto body = ContainerCreateBody(replica->config, replica->hostConfig, {});
  // Compared as JSON, since this nested form with the field names is what is sent to the engine.
  EXPECT_EQ(body["HostConfig"]["DeviceRequests"],
            nlohmann::json::parse(R"([{"Driver":"nvidia","Count":-1,"Capabilities":[["gpu"]]}])"));
  service.UseNvidiaGpu = false;
  EXPECT_TRUE(Build(service, "0a1b2c3d-web-4e5f6a7b")->hostConfig.DeviceRequests.empty());
}

}  // namespace
}  // namespace kestovan::docker
