/*
 * Checks Client's network, status, address and signal operations in two settings. The NetworksTest
 * cases run against a fake HTTP engine with scripted answers and compare the requests it recorded.
 * The ClientTest cases run against the engine of the environment: the fixture pulls the service
 * image first, and its helpers start containers and list networks directly through the engine
 * interface, so that results are not checked with the methods under test. PathsTest needs no
 * engine and checks how host paths follow from the settings.
 */
#include "internal/docker/container/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/docker/container/names.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/engine/engine_client.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/engine/fake_engine.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

std::unique_ptr<Client> ClientOn(const std::string& host) {
  // The lambda keeps set, read and unset together, so code that runs later in this process does
  // not find DOCKER_HOST pointing at the fake engine.
  auto endpoint = [&] {
    setenv("DOCKER_HOST", host.c_str(), 1);
    auto read = EndpointFromEnvironment();
    unsetenv("DOCKER_HOST");
    return read;
  }();
  EXPECT_TRUE(endpoint.has_value());
  return std::make_unique<Client>(std::make_shared<EngineClient>(*endpoint), nullptr);
}

TEST(PathsTest, PrefixesFollowTheSettings) {
  setenv("KESTOVAN_DATA_DIR", "/srv/kestovan", 1);
  setenv("HOME", "/home/worker", 1);
  // Runs after the setenv calls so that both variables are in place when the settings are
  // initialised.
  metadata::Init();
  EXPECT_EQ(HostVolumePathPrefix(), "/srv/kestovan/volumes");
  EXPECT_EQ(containerMetadataPathPrefix(), "/srv/kestovan/containers");
  EXPECT_EQ(hostPersistentSharedVolumesPathPrefix(),
            "/home/worker/.kestovan/persistent-shared-volumes");
  // value_or turns a refusal into a plain mismatch with the empty text, where dereferencing a
  // failed result would not be allowed.
  EXPECT_EQ(GetPersistentSharedVolumeFullHostPath("vol-1").value_or(""),
            "/home/worker/.kestovan/persistent-shared-volumes/vol-1/data");
  // None of these is a single path component. Put into the path unchecked, ".." would give
  // persistent-shared-volumes/../data, which is /home/worker/.kestovan/data and lies outside the
  // prefix.
  for (const char* bad : {"", "..", "a/b", "../../etc"}) {
    auto path = GetPersistentSharedVolumeFullHostPath(bad);
    ASSERT_FALSE(path.has_value()) << bad;
    EXPECT_TRUE(path.error().message().starts_with("invalid persistent shared volume uuid"));
  }
}

// Only managed networks are listed, and every one not expected is removed by its id.
TEST(NetworksTest, CleanUnusedNetworkRemovesWhatIsNotExpected) {
  harness::FakeEngine engine;
  // Answers with the same three networks whatever the filter, so the filter itself is checked
  // through the recorded request line below.
  engine.server().Get("/v1.41/networks", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"Name":"0a1b2c3d-web-4e5f6a7b","Id":"n1"},
                        {"Name":"0a1b2c3d-old-4e5f6a7b","Id":"n2"},
                        {"Name":"0a1b2c3d-gone-4e5f6a7b","Id":"n3"}])",
                    "application/json");
  });
  engine.server().Delete(R"(/v1\.41/networks/(.*))",
                         [](const httplib::Request& req, httplib::Response& res) {
                           // A network still in use: the error is ignored.
                           res.status = req.matches[1] == "n3" ? 403 : 204;
                         });
  ClientOn(engine.Host())->CleanUnusedNetwork({"0a1b2c3d-web-4e5f6a7b"});
  std::vector<std::string> lines;
  for (const auto& request : engine.requests()) lines.push_back(request.line);
  // The order matters: the list comes first, then the deletes in list order. n1 is expected and
  // gets no delete; n3 is in the record because its delete was sent, though it was answered with
  // 403.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(GET /v1.41/networks?filters={"label":{"io.kestovan.managed=true":true}})",
                       "DELETE /v1.41/networks/n2", "DELETE /v1.41/networks/n3"}));
}

TEST(NetworksTest, CleanUnusedNetworkLogsAFailedList) {
  harness::FakeEngine engine;
  engine.server().Get("/v1.41/networks", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"message":"engine trouble"})", "application/json");
  });
  LogCapture logs;
  // With nothing expected, each listed network would be up for removal, so the single recorded
  // request shows that a failed list ends the clean-up before a delete.
  ClientOn(engine.Host())->CleanUnusedNetwork({});
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[Cleanup] Failed to list networks: engine trouble"});
  EXPECT_EQ(engine.requests().size(), 1u);
}

// Each test gets its own client and token. A fatal failure in SetUp keeps the test body from
// running, so the tests can rely on the image being there.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    KESTOVAN_REQUIRE_REGISTRY(registry);
    client_ = NewClient();
    image_ = registry.marketplace + "/service:1";
    // The engine's create call does not pull a missing image, and Run goes straight to that call.
    auto pulled = client_->dockerClient().ImagePull(ctx_, image_, {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }

  // A main container name of the platform's form, unique to this run.
  std::string Main(const std::string& what) const {
    return "0a1b2c3d-" + what + "-" + run_.token();
  }

  // A started container of the service image; on `network` when given.
  void Run(const std::string& name, std::optional<std::vector<std::string>> cmd = {},
           const std::string& network = "") {
    ContainerConfig config{.Image = image_, .Labels = {{harness::kRunLabel, run_.token()}}};
    // Without a value the image's own command runs.
    config.Cmd = std::move(cmd);
    NetworkingConfig networking;
    // An entry with default settings is enough to attach the container; without one it joins the
    // engine's default network.
    if (!network.empty()) networking.EndpointsConfig[network] = {};
    auto created = client_->dockerClient().ContainerCreate(ctx_, config, {}, networking, "", name);
    // A failed ASSERT leaves this helper but not the test that called it; a test that must stop
    // there wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_TRUE(client_->dockerClient().ContainerStart(ctx_, created->ID, {}).has_value());
  }

  std::vector<NetworkResource> NetworksNamed(const std::string& name) {
    auto listed = client_->dockerClient().NetworkList(ctx_, {.Filters = {{"name", {name}}}});
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed list then
    // counts as an empty one.
    EXPECT_TRUE(listed.has_value());
    std::vector<NetworkResource> exact;
    for (const auto& network : listed.value_or(std::vector<NetworkResource>{})) {
      // The engine's name filter also matches parts of names, so the exact name is compared here.
      if (network.Name == name) exact.push_back(network);
    }
    return exact;
  }

  Context ctx_ = Context::Background();
  harness::EngineRun run_;
  std::unique_ptr<Client> client_;
  std::string image_;
};

TEST_F(ClientTest, TheNetworkIsCreatedOnceWithItsLabel) {
  std::string name = Main("net");
  ASSERT_TRUE(client_->EnsureContainerNetwork(name).has_value());
  // The second call has to find the first one's network by its label and leave it alone.
  ASSERT_TRUE(client_->EnsureContainerNetwork(name).has_value());
  auto networks = NetworksNamed(name);
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].Labels,
            (std::map<std::string, std::string>{{"io.kestovan.managed", "true"}}));
}

// The engine's duplicate check does not hold against concurrent creates (four racing creates
// made four networks of one name, which then made every attach ambiguous), so the client
// serialises its own.
TEST_F(ClientTest, RacingCallersMakeOneNetwork) {
  std::string name = Main("race");
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and spins until all four have, so that the calls start as close
      // together as possible.
      ++ready;
      while (ready < 4) std::this_thread::yield();
      // Counted rather than asserted, since a fatal assertion would only leave the lambda. The
      // callers that find the network already made must succeed too.
      if (!client_->EnsureContainerNetwork(name)) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(NetworksNamed(name).size(), 1u);
  EXPECT_EQ(failures, 0);
}

// Duplicates made elsewhere (a killed worker's last create and its successor's) are removed
// down to one; the one a container is attached to stays.
TEST_F(ClientTest, DuplicateNetworksAreRemovedDownToTheOneInUse) {
  const std::string name = Main("dup");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // With the duplicate check off, the second create of the name is let through; the label makes
    // both visible to EnsureContainerNetwork.
    auto created = client_->dockerClient().NetworkCreate(
        ctx_, name, {.CheckDuplicate = false, .Labels = {{"io.kestovan.managed", "true"}}});
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ids.push_back(created->ID);
  }
  ASSERT_EQ(NetworksNamed(name).size(), 2u);
  // Attached by id, as the name is ambiguous at this point. The engine then refuses to remove
  // ids[1], so ids[0] has to go whichever is listed first.
  ASSERT_NO_FATAL_FAILURE(Run(Main("dup-user"), {}, ids[1]));
  ASSERT_TRUE(client_->EnsureContainerNetwork(name).has_value());
  auto left = NetworksNamed(name);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, ids[1]);
}

TEST_F(ClientTest, LocalStatusOfRunningExitedAndUnknownContainers) {
  std::string running = Main("running"), exited = Main("exited"), unknown = Main("unknown");
  Run(running);
  Run(exited, std::vector<std::string>{"true"});
  // Without this wait the inspection could still catch the container running.
  ASSERT_TRUE(client_->dockerClient().ContainerWait(ctx_, exited, "not-running").has_value());

  auto status = client_->GetLocalContainerStatus(running);
  EXPECT_TRUE(status.isRunning);
  EXPECT_TRUE(status.isSuccess);
  status = client_->GetLocalContainerStatus(exited);
  EXPECT_FALSE(status.isRunning);
  // "true" exits with code 0, yet success also requires a running container.
  EXPECT_FALSE(status.isSuccess);

  // Starts after the other two queries, so exactly one line is expected from the failed one.
  LogCapture logs;
  status = client_->GetLocalContainerStatus(unknown);
  EXPECT_FALSE(status.isRunning);
  EXPECT_FALSE(status.isSuccess);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{fmt::format(
                              "[Docker] Failed to inspect container {}: No such container: {}",
                              unknown, unknown)});
}

TEST_F(ClientTest, AddressOnTheMainContainersNetwork) {
  std::string main = Main("ip");
  // The suffix marks a side task, whose address is looked up on the network named `main`.
  std::string sidecar = main + "-side-task-envoy-proxy";
  std::string loose = Main("loose");
  ASSERT_TRUE(client_->EnsureContainerNetwork(main).has_value());
  Run(main, {}, main);
  Run(sidecar, {}, main);
  Run(loose);  // on the engine's default network only

  auto address = client_->GetContainerIpAddress(main);
  ASSERT_TRUE(address.has_value()) << address.error().message();
  EXPECT_FALSE(address->empty());
  auto sidecar_address = client_->GetContainerIpAddress(sidecar);
  ASSERT_TRUE(sidecar_address.has_value()) << sidecar_address.error().message();
  // Both sit on one network, so different addresses show that the side task's own endpoint was
  // read.
  EXPECT_NE(*sidecar_address, *address);

  // The name has no side task part, so the network looked for carries the container's own name,
  // and it is not attached to one.
  auto none = client_->GetContainerIpAddress(loose);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            fmt::format("No IP Address found for container {} in network {}", loose, loose));
  auto missing = client_->GetContainerIpAddress(Main("missing"));
  ASSERT_FALSE(missing.has_value());
  // The inspection fails first, so the engine's message comes back and not the one about a missing
  // address.
  EXPECT_EQ(missing.error().message(), "No such container: " + Main("missing"));
}

TEST_F(ClientTest, SignalsReachTheContainer) {
  std::string name = Main("signal");
  // "ready" is printed after the trap is set, so a signal sent once it shows up meets the handler.
  // The sleep runs in the background because a shell runs a trap only after a foreground command
  // ends, whereas `wait` is interrupted at once.
  Run(name,
      std::vector<std::string>{
          "sh", "-c", "trap 'echo got-hup' HUP; echo ready; while :; do sleep 1 & wait $!; done"});
  auto logs_hold = [&](const std::string& text) {
    // Up to 100 reads with 50 ms between them, about five seconds plus the time of the reads.
    for (int i = 0; i < 100; ++i) {
      // Each read starts at the beginning of the log again, so it needs a fresh collector.
      OutputCollector collector;
      auto read = client_->dockerClient().ContainerLogs(
          ctx_, name, {.ShowStdout = true},
          [&](std::string_view piece) { return collector.Feed(piece).has_value(); });
      // A failed read becomes a failed output and is simply tried again in the next round.
      auto output = read ? collector.Finish() : Result<DemultiplexedOutput>(Fail(read.error()));
      if (output && output->out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(logs_hold("ready"));
  LogCapture logs;
  ASSERT_TRUE(client_->SendSignalToContainer(name, "SIGHUP").has_value());
  EXPECT_TRUE(logs_hold("got-hup"));
  EXPECT_EQ(logs.Lines().at(0),
            fmt::format("[Docker] Sending signal SIGHUP to container {}", name));

  auto failed = client_->SendSignalToContainer(Main("missing"), "SIGHUP");
  ASSERT_FALSE(failed.has_value());
  std::string failure = logs.Lines().back();
  // Only the client's own prefix is matched exactly; the engine's part is searched for a phrase,
  // as its full wording is not fixed here.
  EXPECT_TRUE(failure.starts_with(
      fmt::format("[Docker] Failed to send signal SIGHUP to container {}: ", Main("missing"))))
      << failure;
  EXPECT_NE(failure.find("No such container"), std::string::npos) << failure;
}

}  // namespace
}  // namespace kestovan::docker
