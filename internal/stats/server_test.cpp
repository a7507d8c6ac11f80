// The statistics server against the real engine: containers started by hand with the platform
// labels and limits, the endpoint scraped over HTTP and checked with promtool; the micro
// virtual machine half through a recording instance client.
#include "internal/stats/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "internal/base/file_io.hpp"
#include "internal/docker/engine/engine_client.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::stats {
namespace {

using namespace std::chrono_literals;

// The engine client, counting the calls that reach the engine.
class CountingEngine final : public StatsDockerClient {
 public:
  // real_ is built from *engine_, so engine_ has to be declared, and therefore initialised, before
  // it.
  explicit CountingEngine(std::unique_ptr<docker::EngineClient> engine)
      : engine_(std::move(engine)), real_(*engine_) {}
  Result<docker::ContainerJSON> ContainerInspect(const Context& ctx,
                                                 const std::string& container) override {
    // Counted before the call, so failed requests count too. The counter is atomic because the
    // calls come from the server's connection threads while the test reads it.
    ++calls;
    return real_.ContainerInspect(ctx, container);
  }
  Result<std::vector<docker::ContainerSummary>> ContainerList(
      const Context& ctx, const docker::ContainerListOptions& options) override {
    ++calls;
    return real_.ContainerList(ctx, options);
  }
  Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx,
                                               const std::string& container) override {
    ++calls;
    return real_.ContainerStatsOneShot(ctx, container);
  }
  std::atomic<int> calls = 0;

 private:
  std::unique_ptr<docker::EngineClient> engine_;
  EngineStatsClient real_;
};

// A server serving on a free port from a task of the test; stopped and awaited on the way out.
class RunningServer {
 public:
  // Members are initialised in the order of their declaration. task_ is declared last, so port_,
  // server_ and started_ exist before the thread uses them.
  RunningServer(std::shared_ptr<StatsDockerClient> docker, std::shared_ptr<StatsIncusClient> incus,
                std::chrono::nanoseconds ttl)
      : port_(harness::FreePort()),
        server_(std::move(docker), std::move(incus), "1.4.2",
                Server::Options{.port = port_, .cacheTTL = ttl}),
        task_([this] { started_ = server_.Start(); }) {}
  // Stop has to precede join, since Start returns only once asked. Without the join, destroying a
  // running std::thread would end the process.
  ~RunningServer() {
    server_.Stop();
    task_.join();
  }

  // One scrape; waits for the listener to answer first.
  httplib::Result Scrape(const std::string& method = "GET") {
    httplib::Client client("127.0.0.1", port_);
    // Longer than the 10 second retry limit below, so one slow request is waited for and not
    // repeated.
    client.set_read_timeout(30, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      auto answer = method == "POST" ? client.Post("/metrics") : client.Get("/metrics");
      // Only a request without any response is repeated; an answer of any status, 500 included, is
      // returned at once. After the deadline the last failure is returned, so callers have to
      // check the result.
      if (answer || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(20ms);
    }
  }
  Result<> started() const { return started_; }
  int port() const { return port_; }

 private:
  int port_;
  Server server_;
  Result<> started_;
  std::thread task_;
};

// Starts one labelled container. The run's token serves as its service uuid, which lets Series
// pick out this run's containers even if the engine holds other managed ones.
void StartManaged(const harness::RegistryAccess& registry, const harness::EngineRun& run,
                  const std::string& middle, const std::string& resource,
                  std::vector<std::string> limits) {
  std::vector<std::string> args = {"run",     "-d",
                                   "--name",  run.token() + "-" + middle + "-" + run.token(),
                                   "--label", run.Label(),
                                   "--label", "io.kestovan.managed=true",
                                   "--label", "io.kestovan.service-uuid=" + run.token(),
                                   "--label", "io.kestovan.resource-id=" + resource};
  // docker run reads options only before the image name, so the limits go in ahead of the image
  // and its command.
  args.insert(args.end(), limits.begin(), limits.end());
  args.push_back(registry.marketplace + "/base:1");
  args.push_back("/usr/local/bin/kestovan-idle");
  auto started = harness::Docker(args);
  // Not fatal: the calling test goes on, and its own checks then fail on the missing series.
  EXPECT_EQ(started.status, 0) << started.err;
}

// The series line of one of this run's containers, or "" when absent.
std::string Series(const std::string& body, const std::string& metric,
                   const std::string& serviceUuid, const std::string& escapedResource) {
  // Relies on service_uuid and resource_id being the first two labels, in this order. The resource
  // must be passed as the endpoint writes it, with quotes and backslashes already escaped.
  const std::string prefix =
      metric + "{service_uuid=\"" + serviceUuid + "\",resource_id=\"" + escapedResource + "\",";
  size_t at = body.find(prefix);
  if (at == std::string::npos) return "";
  // On a last line without a newline find gives npos, and substr then takes the rest of the text.
  size_t end = body.find('\n', at);
  return body.substr(at, end - at);
}

// Searches from the end, because label values may contain spaces. For an empty line rfind gives
// npos, and npos + 1 wraps to 0, so the result is "" and the comparison fails without an
// exception.
std::string Value(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

// Three containers cover the sources of the CPU limit: NanoCpus through --cpus, quota over period,
// and none at all. Later scrapes then have to be answered from the cache.
TEST(StatsServer, ServesRealContainersFiguresFromTheCacheWithinItsTime) {
  KESTOVAN_REQUIRE_ENGINE();
  KESTOVAN_REQUIRE_REGISTRY(registry);
  harness::EngineRun run;
  StartManaged(registry, run, "nano", "say \"cheese\"", {"--cpus", "1.5", "-m", "64m"});
  StartManaged(registry, run, "quota", "quota", {"--cpu-quota", "50000", "--cpu-period", "100000"});
  StartManaged(registry, run, "free", "free", {});

  auto engine = docker::EngineClient::FromEnvironment();
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto counting = std::make_shared<CountingEngine>(std::move(*engine));
  // An hour of cache time rules out a refresh during the test; without an instance client only
  // containers are sampled.
  RunningServer server(counting, nullptr, 1h);

  auto first = server.Scrape();
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& body = first->body;
  // The text as it appears in the output, where each quote inside a label value is preceded by a
  // backslash.
  const std::string quoted = "say \\\"cheese\\\"";
  EXPECT_EQ(Value(Series(body, "container_cpu_limit_cores", run.token(), quoted)), "1.50");
  // 64m is 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(Value(Series(body, "container_memory_limit_bytes", run.token(), quoted)), "67108864");
  // 50000 / 100000, written with two decimals.
  EXPECT_EQ(Value(Series(body, "container_cpu_limit_cores", run.token(), "quota")), "0.50");
  EXPECT_EQ(Value(Series(body, "container_cpu_limit_cores", run.token(), "free")), "0.00");
  for (const char* resource : {"quota", "free"}) {
    // No earlier sample of the worker's own: no CPU use yet.
    EXPECT_EQ(Value(Series(body, "container_cpu_usage_cores", run.token(), resource)), "0.00");
    // Memory and disk use depend on the running container, so only the presence of their series is
    // checked.
    EXPECT_NE(Series(body, "container_memory_usage_bytes", run.token(), resource), "");
    EXPECT_NE(Series(body, "container_disk_usage_bytes", run.token(), resource), "");
  }
  EXPECT_NE(body.find("worker_version{version=\"1.4.2\"} 1\n"), std::string::npos);

  // Read before the second scrape; an equal count afterwards proves that the engine was not asked
  // again.
  const int callsAfterFirst = counting->calls;
  // POST is used to show that the method does not matter; the body must match the first one byte
  // for byte.
  auto second = server.Scrape("POST");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, body);
  EXPECT_EQ(counting->calls, callsAfterFirst) << "a scrape within the cache time asked the engine";
  EXPECT_EQ(server.Scrape()->status, 200);
}

// Lets the official checker read real output that contains the characters the text format has to
// escape.
TEST(StatsServer, OutputPassesPromtool) {
  KESTOVAN_REQUIRE_ENGINE();
  KESTOVAN_REQUIRE_REGISTRY(registry);
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("promtool", "prometheus"));
  harness::EngineRun run;
  // The resource id holds a backslash, a line break and quotes. An unescaped line break would
  // split the series line in two.
  StartManaged(registry, run, "prom", "odd \\ value\nwith \"quotes\"", {"--cpus", "0.5"});
  auto engine = docker::EngineClient::FromEnvironment();
  ASSERT_TRUE(engine.has_value());
  RunningServer server(std::make_shared<CountingEngine>(std::move(*engine)), nullptr, 0s);
  auto answer = server.Scrape();
  ASSERT_TRUE(answer);
  // Confirms that the awkward label is really in the body before promtool judges it; otherwise an
  // output without the container could pass.
  ASSERT_NE(answer->body.find("resource_id=\"odd \\\\ value\\nwith \\\"quotes\\\"\""),
            std::string::npos)
      << answer->body;

  test_support::TempDir dir("kestovan-stats");
  const std::string path = dir / "metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << answer->body;
  // The path is handed to sh as $0 and not pasted into the script, so it needs no escaping.
  // Standard error is merged in, so that messages from both streams end up in the output examined
  // below.
  auto checked = harness::RunProgram({"sh", "-c", "promtool check metrics < \"$0\" 2>&1", path});
  // Status 3 is promtool's lint verdict; the only lint allowed is the series without HELP.
  if (checked.status == 3) {
    std::string rest = checked.out;
    for (std::string_view lint : {"no help text"}) {
      for (size_t at; (at = rest.find(lint)) != std::string::npos;) rest.erase(at, lint.size());
    }
    EXPECT_EQ(rest.find("error"), std::string::npos) << checked.out;
  } else {
    EXPECT_EQ(checked.status, 0) << checked.out;
  }
}

// Follows a listing error through the layers: fetchStats puts "failed to list containers" in
// front, and MetricsAnswer adds "Error getting stats" and the final newline.
TEST(StatsServer, AFailedListingAnswers500) {
  class FailingEngine final : public StatsDockerClient {
   public:
    Result<docker::ContainerJSON> ContainerInspect(const Context&, const std::string&) override {
      // Not reached: a failed listing ends the refresh before any container is sampled.
      return Failf("unused");
    }
    Result<std::vector<docker::ContainerSummary>> ContainerList(
        const Context&, const docker::ContainerListOptions&) override {
      return Failf("Cannot connect to the Docker daemon");
    }
    Result<nlohmann::json> ContainerStatsOneShot(const Context&, const std::string&) override {
      return Failf("unused");
    }
  };
  RunningServer server(std::make_shared<FailingEngine>(), nullptr, 15s);
  auto answer = server.Scrape();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(
      answer->body,
      "Error getting stats: failed to list containers: Cannot connect to the Docker daemon\n");
}

TEST(StatsServer, ATakenPortEndsStartWithTheListeningFailure) {
  httplib::Server holder;
  const int port = holder.bind_to_any_port("0.0.0.0");
  // The clients may be null here, because Start returns before any request could use them.
  Server server(nullptr, nullptr, "", Server::Options{.port = port, .cacheTTL = 15s});
  // Called on the test's own thread. If the port could be bound, this call would block, as nobody
  // calls Stop.
  auto started = server.Start();
  ASSERT_FALSE(started.has_value());
  // Compares only the beginning of the message; the reason that follows comes from the system and
  // may vary.
  EXPECT_EQ(started.error().message().rfind(fmt::format("listen tcp :{}: ", port), 0), 0u)
      << started.error().message();
}

// No managed container on this engine stand-in, so only the instances are sampled.
class NoContainers : public StatsDockerClient {
 public:
  Result<docker::ContainerJSON> ContainerInspect(const Context&, const std::string&) override {
    return Failf("no such container");
  }
  Result<std::vector<docker::ContainerSummary>> ContainerList(
      const Context&, const docker::ContainerListOptions&) override {
    // An empty list is a success, so the refresh goes on to the instances; an error here would
    // fail the whole refresh.
    return std::vector<docker::ContainerSummary>{};
  }
  Result<nlohmann::json> ContainerStatsOneShot(const Context&, const std::string&) override {
    return Failf("no such container");
  }
};

// `count` connections to `port` of this host that send nothing.
std::vector<std::unique_ptr<UniqueFd>> HoldIdleConnections(int port, int count) {
  // Each descriptor is owned by its UniqueFd, so the connections stay open for as long as the
  // caller keeps the vector.
  std::vector<std::unique_ptr<UniqueFd>> connections;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<UniqueFd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes a connection from the listen queue, so success does not mean that the
    // server has accepted it.
    EXPECT_EQ(connect(connection->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connections.push_back(std::move(connection));
  }
  return connections;
}

TEST(StatsServer, AnswersAScrapeWithinASecondWhileIdleClientsAreHeld) {
  // Two sizes, a few and many, to show that idle connections do not use up whatever serves the
  // requests. Each round gets a server of its own.
  for (const int idle : {3, 40}) {
    SCOPED_TRACE(fmt::format("{} idle clients", idle));
    RunningServer server(std::make_shared<NoContainers>(), nullptr, 15s);
    // Waits until the listener is up and fills the cache, so that the timed scrape below measures
    // the wait for a thread and not a refresh.
    ASSERT_TRUE(server.Scrape()) << "the server does not answer";
    // Must be a named variable: a discarded result would close the connections at once. Being
    // declared after the server, it is released before the server shuts down.
    const auto connections = HoldIdleConnections(server.port(), idle);
    const auto start = std::chrono::steady_clock::now();
    auto answer = server.Scrape();
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    // Scrape opens a new connection, so the time includes being accepted and served beside the
    // idle ones.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// An engine stand-in whose first listing waits until released; the later ones find nothing.
class FirstListingWaits final : public NoContainers {
 public:
  Result<std::vector<docker::ContainerSummary>> ContainerList(
      const Context& ctx, const docker::ContainerListOptions& options) override {
    // The atomic increment lets exactly one caller see 0, even when two connection threads arrive
    // together.
    if (listings++ == 0) {
      // Reports that the first refresh is inside the engine call before blocking there, so the
      // test need not guess with a sleep.
      entered.count_down();
      release.wait();
    }
    return NoContainers::ContainerList(ctx, options);
  }
  std::atomic<int> listings = 0;
  std::latch entered{1};
  std::latch release{1};
};

// Holds one refresh inside the engine call and expects a second scrape to finish meanwhile. If a
// lock were kept across that call, the second scrape would run into its read timeout.
TEST(StatsServer, AScrapeThatRefreshesHoldsUpNoOther) {
  auto engine = std::make_shared<FirstListingWaits>();
  RunningServer server(engine, nullptr, 15s);
  // The async policy is required: a deferred task would not run before get(), and the wait on
  // `entered` below would never end.
  auto refreshing = std::async(std::launch::async, [&] { return server.Scrape(); });
  engine->entered.wait();
  // The cache has not been filled yet, so this scrape refreshes too; its listing is the second one
  // and returns at once.
  auto other = server.Scrape();
  // Released before any check, so that a failed one does not leave the first scrape waiting.
  engine->release.count_down();
  ASSERT_TRUE(other) << httplib::to_string(other.error());
  EXPECT_EQ(other->status, 200);
  // The held scrape must succeed as well once it is released.
  auto first = refreshing.get();
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->status, 200);
}

class RecordingMicrovms final : public StatsIncusClient {
 public:
  Result<std::vector<IncusInstance>> GetIncusInstances() override { return instances; }
  Result<IncusInstanceState> GetIncusInstanceState(const std::string& name) override {
    // One name always fails, to exercise the path that skips an instance but keeps the rest.
    if (name == "broken") return Failf("instance not found");
    // All instances share the same CPU counter, which the test raises between refreshes.
    return IncusInstanceState{.CPUUsageNano = cpuNano, .MemoryUsage = 1024, .MemoryTotal = 4096};
  }
  std::vector<IncusInstance> instances;
  int64_t cpuNano = 0;
};

// Calls getStats directly, without Start, so no port is opened and time moves only when the test
// moves it.
TEST(StatsServer, MicrovmSamplesFromTheInstanceClient) {
  auto microvms = std::make_shared<RecordingMicrovms>();
  // `cpus` ends up in both the limit and the service uuid, so each instance gets distinct values
  // from one argument.
  auto managed = [](std::string name, std::string cpus) {
    return IncusInstance{.Name = std::move(name),
                         .Config = {{"user.kestovan.managed", "true"},
                                    {"user.kestovan.service-uuid", "svc-" + cpus},
                                    {"user.kestovan.instance-pool-uuid", "pool"},
                                    {"user.kestovan.instance-uuid", "host"},
                                    {"limits.cpu", cpus}}};
  };
  // Of the four, "broken" fails its state query and "not-ours" lacks the managed key, so two
  // samples remain, in listing order.
  microvms->instances = {managed("vm-two", "2"), managed("vm-range", "0-3"), managed("broken", "1"),
                         IncusInstance{.Name = "not-ours", .Config = {{"limits.cpu", "1"}}}};
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // With a TTL of 0 each getStats refreshes, even while the clock stands still, since an age of 0
  // is not less than 0.
  Server server(std::make_shared<NoContainers>(), microvms, "",
                Server::Options{.port = 0, .cacheTTL = 0s, .now = [now] { return *now; }});

  microvms->cpuNano = 1'000'000'000;
  auto first = server.getStats();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ContainerID, "vm-two");
  EXPECT_DOUBLE_EQ((*first)[0].CPULimitCores, 2);
  // The range "0-3" is not a plain number and is reported as no limit.
  EXPECT_DOUBLE_EQ((*first)[1].CPULimitCores, 0);
  EXPECT_EQ((*first)[0].InstancePoolUUID, "pool");
  EXPECT_EQ((*first)[0].MemoryUsageBytes, 1024u);
  EXPECT_EQ((*first)[0].MemoryLimitBytes, 4096u);
  // The first refresh has no earlier reading, so the use is 0 although the counter already shows
  // one second.
  EXPECT_DOUBLE_EQ((*first)[0].CPUUsageCores, 0);

  *now += 2s;
  microvms->cpuNano = 2'000'000'000;
  auto second = server.getStats();
  ASSERT_TRUE(second.has_value());
  // One second of CPU time over the two seconds the clock was moved: 1e9 / 2e9 = 0.5.
  EXPECT_DOUBLE_EQ((*second)[0].CPUUsageCores, 0.5);
}

}  // namespace
}  // namespace kestovan::stats
