// The instance role measured end to end, as an operator choosing a host agent would: the worker
// binary against the fake orchestrator and a real engine of the benchmark's own (a private
// dockerd: a hundred replicas need a hundred networks, more than the shared engine's address
// pools hold), with the test registry's stub image. The worker reaches the engine through a
// ScopedEngine socket, which counts every request it makes.
//
//   start   exec to the first stream request                                  target <= 50 ms
//   deploy  data line of a services message to the last DONE report, N = 1 and 20 replicas,
//           against the same network creates, container creates and starts sent straight to
//           the engine API (replayed from the worker's own requests), alternated in one run
//                                                                              target <= 1.05x
//   steady  an unchanged 100-replica message redelivered: engine requests (per replica), the
//           worker's CPU time and the time to handle it                      target <= 20 ms CPU
//   memory  resident memory idle, with 100 replicas after 10 redeliveries, and over a soak of
//           redeliveries and stream reconnects          targets <= 8 MB, <= 30 MB, no growth
//
// Options: --soak=SECONDS (default 40), --only=start,deploy,steady,memory (default all; memory
// includes steady), --log=FILE (where the worker's log goes; by default the run's temporary
// directory, removed at the end), --worker=PATH (another build of the worker, a sanitizer's
// say; by default the one built beside this program), --callgrind=DIR (the worker runs under
// callgrind, and steady also gives its instruction count per message, which varies much less
// than CPU time, with one profile per message in DIR; every time and memory figure is then the
// instrumented worker's). The machine is shared, so absolute times are noisy: ratios are
// measured side by side in one run, and every figure is a median of several trials.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/callgrind.hpp"
#include "bench/worker_process.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/engine/private_engine.hpp"
#include "tests/support/engine/scoped_engine.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr char kInstance[] = "11111111-aaaa-4aaa-8aaa-111111111111";
constexpr int kSteadyServices = 25;
constexpr int kSteadyReplicasPerService = 4;
constexpr int kRedeliveries = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool WaitFor(const std::function<bool()>& done, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A failed step ends the run; main catches it after the benchmark's processes are stopped.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A request straight to the engine's API over a unix socket, as the bare baseline sends it.
long EngineCall(const std::string& socket, const std::string& method, const std::string& target,
                const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = "http://localhost" + target;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An engine id: 64 lower-case hexadecimal digits.
bool IsEngineId(std::string_view part) {
  return part.size() == 64 && part.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The request's kind with container names and engine ids folded: "POST /containers/*/start".
std::string RequestKind(const harness::EngineRequest& request, const std::string& token) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.starts_with("/v1.")) path = path.substr(path.find('/', 1));
  std::string folded;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start + 1);
    std::string part = path.substr(start, end - start);
    folded += part.find(token) != std::string::npos || IsEngineId(part.substr(1)) ? "/*" : part;
    start = end == std::string::npos ? path.size() : end;
  }
  return request.method + " " + folded;
}

// One run of the benchmark: the engine socket, the fake orchestrator with its four streams and
// report routes, and the worker's settings; every container carries the run's token.
class Bench {
 public:
  Bench(std::string worker, std::optional<fs::path> log, std::optional<Callgrind> callgrind)
      : workerBinary_(std::move(worker)),
        log_(log.value_or(dir_ / "worker.log")),
        callgrind_(std::move(callgrind)) {
    std::ofstream truncated(log_, std::ios::trunc);
    auto privateEngine = harness::PrivateEngine::Start((dir_ / "engine").string());
    Check(privateEngine.has_value(),
          "cannot start a private engine: " +
              (privateEngine ? std::string() : privateEngine.error().message()));
    privateEngine_ = std::move(*privateEngine);
    // The harness and the scoped socket talk to the engine of DOCKER_HOST.
    ::setenv("DOCKER_HOST", privateEngine_->Host().c_str(), 1);
    auto registry = harness::Registry();
    Check(registry.has_value(), "no test registry (run scripts/start-test-services)");
    registry_ = *registry;
    for (const std::string image : {"service:1", "envoy:1.35"}) {
      Check(harness::Docker({"pull", registry_.marketplace + "/" + image}).status == 0,
            "cannot pull " + image);
      // Clean-ups remove an image no other container uses; a second tag keeps the shared one.
      harness::Docker({"tag", registry_.marketplace + "/" + image, "kestovan-test-keep/" + image});
    }
    auto engine = harness::ScopedEngine::Start((dir_ / "engine.sock").string(), run_.token());
    Check(engine.has_value(), "cannot open the engine socket");
    engine_ = std::move(*engine);
    auto fake = fake::FakeOrchestrator::Start();
    Check(fake.has_value(), "cannot start the fake orchestrator");
    orchestrator_ = std::move(*fake);
    for (const char* route : {"/services", "/services/health-check", "/instances"}) {
      orchestrator_->Route("PUT", route, fake::Reply::Status("204 No Content"));
    }
    orchestrator_->OnRequest([this](const fake::Request& request) {
      std::lock_guard lock(mu_);
      std::string what = request.method + " " + std::string(request.Path());
      // A failure report counts as another kind: a deploy is done when it is reported done.
      if (what == "PUT /services" && request.body.find("\"success\":true") == std::string::npos) {
        what += " failed";
      }
      seen_.push_back(
          {std::move(what) + " " + request.Get("X-Instance-Uuid").value_or(""), Clock::now()});
    });
    services_ = orchestrator_->AddStream("/services/subscribe");
    for (const char* stream :
         {"/instances/subscribe", "/ssh/instances/subscribe", "/environments/topology/subscribe"}) {
      orchestrator_->AddStream(stream);
    }
    fs::create_directories(dir_ / "spire");
  }

  ~Bench() {
    worker_.reset();
    engine_->Stop();
    orchestrator_->Stop();
    run_.Cleanup();
    privateEngine_->Stop();
  }

  // `instance` tells this worker's requests from those of a worker stopped just before.
  std::unique_ptr<WorkerProcess> StartWorker(const std::string& instance = kInstance) {
    // The request time limit is raised: a hundred starts at once on a loaded machine can outlast
    // the default one, and the deploy that sets up the steady state must not fail for that.
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                          "HOME=" + (dir_ / "home").string(),
                                          "KESTOVAN_DATA_DIR=" + DataDir().string(),
                                          "DOCKER_HOST=" + engine_->Host(),
                                          "KESTOVAN_MARKETPLACE_REGISTRY=" + registry_.marketplace,
                                          "SPIRE_AGENT_SOCKET_DIR=" + (dir_ / "spire").string(),
                                          "IGNORE_INCUS=1",
                                          "IGNORE_RUN_SPIRE_AGENT=1",
                                          "IGNORE_WIREGUARD=1",
                                          "KESTOVAN_REQUEST_TIMEOUT_SECONDS=300"};
    const std::vector<std::string> args = {
        "--role=instance", "--api-orchestrator=" + orchestrator_->Url(),
        std::string("--environment-group-uuid=") + kGroup, "--instance-uuid=" + instance};
    if (!callgrind_) return std::make_unique<WorkerProcess>(workerBinary_, args, env, log_);
    auto [program, wrapped] = callgrind_->Command(workerBinary_, args);
    return std::make_unique<WorkerProcess>(program, wrapped, env, log_);
  }

  // Starts the worker all sections share, and waits for its services stream.
  WorkerProcess& Worker() {
    if (!worker_) {
      const size_t before = services_->Connections();
      worker_ = StartWorker();
      Check(services_->WaitForConnections(before + 1, 30s), "the worker did not subscribe");
    }
    return *worker_;
  }

  // When the first request of the worker of `instance` started at `since` reached an event
  // stream.
  std::optional<Clock::time_point> FirstStreamRequest(Clock::time_point since,
                                                      const std::string& instance) const {
    std::lock_guard lock(mu_);
    for (const auto& [what, at] : seen_) {
      if (at >= since && what.starts_with("GET ") && what.ends_with("/subscribe " + instance)) {
        return at;
      }
    }
    return std::nullopt;
  }

  // Arrival times of the successful status reports after `since`.
  std::vector<Clock::time_point> ReportsSince(Clock::time_point since) const {
    std::vector<Clock::time_point> reports;
    std::lock_guard lock(mu_);
    for (const auto& [what, at] : seen_) {
      if (at >= since && what == "PUT /services " + std::string(kInstance)) reports.push_back(at);
    }
    return reports;
  }

  std::string Replica(const std::string& what) const {
    return "0a1b2c3d-" + what + "-" + run_.token();
  }

  // A service of the stub image with a volume (so a bind mount) and the given replicas on this
  // instance, shown by the orchestrator as `status`.
  json Service(int number, const std::vector<std::string>& replicas,
               const std::string& status) const {
    json list = json::array();
    for (const auto& id : replicas) {
      list.push_back({{"containerId", id},
                      {"instanceUuid", kInstance},
                      {"desiredState", "DEPLOYED"},
                      {"status", status},
                      {"success", status == "DONE"}});
    }
    return {{"jobId", fmt::format("job-{}", number)},
            {"serviceUuid", fmt::format("svc-{}-{}", run_.token(), number)},
            {"serviceId", fmt::format("web{}", number)},
            {"serviceName", "web"},
            {"environmentUuid", "env-1"},
            {"workspaceUuid", "ws-1"},
            {"desiredState", "DEPLOYED"},
            {"environmentVariables", {{{"uuid", "v1"}, {"key", "GREETING"}, {"value", "hello"}}}},
            {"volumes",
             {{{"serviceVolumeUuid", "5e6f7a8b-0000-4000-8000-000000000002"},
               {"name", "data"},
               {"path", "/data"}}}},
            {"serviceConfiguration",
             {{"docker", {{"image", registry_.marketplace + "/service"}, {"imageVersion", "1"}}}}},
            {"replicas", list}};
  }

  void Deliver(const json& services) {
    services_->Push("data: " + json{{"services", services}, {"jwt", "bench-token"}}.dump() + "\n");
  }

  // Waits until the worker has made no engine request and written no log line for `quiet`;
  // the time of its last engine request.
  Clock::time_point WaitQuiet(Clock::duration quiet = 500ms) const {
    auto last = engine_->Requests();
    size_t count = last.size();
    auto lastLog = fs::file_size(log_);
    auto stableSince = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(50ms);
      const size_t now = engine_->RequestCount();
      const auto log = fs::file_size(log_);
      if (now != count || log != lastLog) {
        count = now;
        lastLog = log;
        stableSince = Clock::now();
      } else if (Clock::now() - stableSince >= quiet) {
        break;
      }
    }
    auto requests = engine_->Requests();
    return requests.empty() ? Clock::now() : requests.back().at;
  }

  // Removes every container and network of `names` through the worker (an empty message) and
  // waits until the engine has none of them left.
  void RemoveThroughWorker(const std::vector<std::string>& names) {
    Deliver(json::array());
    Check(WaitFor(
              [&] {
                auto listed = harness::Docker({"ps", "-aq", "--filter", "name=" + run_.token()});
                return listed.out.empty();
              },
              300s),
          "the worker did not remove the containers");
    (void)names;
    WaitQuiet();
  }

  fs::path DataDir() const { return dir_ / "data"; }
  const std::optional<Callgrind>& callgrind() const { return callgrind_; }
  harness::ScopedEngine& engine() { return *engine_; }
  const std::string& token() const { return run_.token(); }
  std::string EngineSocket() const { return (dir_ / "engine.sock").string(); }
  size_t Connections() const { return services_->Connections(); }
  void CutStream() { services_->Close(false); }

 private:
  test_support::TempDir dir_{"kestovan-bench"};
  const std::string workerBinary_;
  const fs::path log_;
  const std::optional<Callgrind> callgrind_;
  std::unique_ptr<harness::PrivateEngine> privateEngine_;
  harness::EngineRun run_;
  harness::RegistryAccess registry_;
  std::unique_ptr<harness::ScopedEngine> engine_;
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  std::optional<fake::Stream> services_;
  std::unique_ptr<WorkerProcess> worker_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;  // guarded by mu_
};

void MeasureStart(Bench& bench) {
  fmt::print("\n== start: exec to the first stream request (target <= 50 ms)\n");
  std::vector<double> times;
  for (int trial = 0; trial < 7; ++trial) {
    const std::string instance = fmt::format("11111111-aaaa-4aaa-8aaa-{:012}", trial);
    auto worker = bench.StartWorker(instance);
    Check(WaitFor([&] { return bench.FirstStreamRequest(worker->started(), instance).has_value(); },
                  30s),
          "the worker opened no stream");
    times.push_back(Ms(*bench.FirstStreamRequest(worker->started(), instance) - worker->started()));
    worker->Stop();
  }
  const double median = Median(times);
  fmt::print("  median {:.1f} ms, best {:.1f} ms, worst {:.1f} ms over {} starts  -> {}\n", median,
             *std::min_element(times.begin(), times.end()),
             *std::max_element(times.begin(), times.end()), times.size(),
             median <= 50 ? "within target" : "OVER TARGET");
}

// Sends the worker's own network and container creates of `names` again under other names,
// each container on a thread of its own (the worker runs each replica on its own task), then
// starts them; the time from the first request to the last start.
Clock::duration BareDeploy(Bench& bench, const std::vector<harness::EngineRequest>& requests,
                           const std::vector<std::string>& names, const std::string& prefix) {
  struct Replay {
    std::string network, create, createTarget, bare;
  };
  std::vector<Replay> replays;
  for (const auto& name : names) {
    Replay replay;
    replay.bare = ReplaceAll(name, "0a1b2c3d-", "0a1b2c3d-" + prefix);
    for (const auto& request : requests) {
      if (request.method != "POST") continue;
      if (request.target.find("/networks/create") != std::string::npos &&
          request.body.find("\"" + name + "\"") != std::string::npos) {
        replay.network = ReplaceAll(request.body, name, replay.bare);
      } else if (request.target.find("/containers/create?name=" + name) != std::string::npos) {
        replay.createTarget = ReplaceAll(request.target, name, replay.bare);
        // Not managed: the worker's sweeps leave the baseline's containers alone.
        replay.create =
            ReplaceAll(ReplaceAll(request.body, name, replay.bare),
                       "\"io.kestovan.managed\":\"true\"", "\"io.kestovan.managed\":\"false\"");
      }
    }
    Check(!replay.network.empty() && !replay.create.empty(),
          "the worker's creates of " + name + " were not seen");
    fs::create_directories(bench.DataDir() / "volumes" / replay.bare / "data");
    replays.push_back(std::move(replay));
  }
  const std::string socket = bench.EngineSocket();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& replay : replays) {
    threads.emplace_back([&socket, &replay] {
      // A refused step makes the baseline look faster than it is: the run stops.
      Check(
          EngineCall(socket, "POST", "/v1.41/networks/create", replay.network) == 201 &&
              EngineCall(socket, "POST", replay.createTarget, replay.create) == 201 &&
              EngineCall(socket, "POST", "/v1.41/containers/" + replay.bare + "/start", "") == 204,
          "the engine refused a step of the bare deploy of " + replay.bare);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto elapsed = Clock::now() - start;
  for (const auto& replay : replays) {
    EngineCall(socket, "DELETE", "/v1.41/containers/" + replay.bare + "?force=1", "");
    EngineCall(socket, "DELETE", "/v1.41/networks/" + replay.bare, "");
  }
  return elapsed;
}

void MeasureDeploy(Bench& bench) {
  fmt::print(
      "\n== deploy: data line to the last DONE report, against the same creates and starts sent "
      "straight to the engine (target <= 1.05x)\n");
  WorkerProcess& worker = bench.Worker();
  (void)worker;
  for (int n : {1, 20}) {
    std::vector<double> workerTimes;
    std::vector<double> bareTimes;
    std::map<std::string, size_t> kinds;
    size_t requestCount = 0;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i)
        names.push_back(bench.Replica(fmt::format("d{}r{}i{}", n, round, i)));
      bench.WaitQuiet();
      const size_t firstRequest = bench.engine().RequestCount();
      const auto pushed = Clock::now();
      bench.Deliver(json::array({bench.Service(round, names, "IN_PROGRESS")}));
      Check(WaitFor([&] { return bench.ReportsSince(pushed).size() >= names.size(); }, 300s),
            "the deploy was not reported");
      workerTimes.push_back(Ms(bench.ReportsSince(pushed)[names.size() - 1] - pushed));
      bench.WaitQuiet();
      auto requests = bench.engine().Requests();
      requests.erase(requests.begin(), requests.begin() + static_cast<long>(firstRequest));
      for (const auto& request : requests) ++kinds[RequestKind(request, bench.token())];
      requestCount += requests.size();
      bareTimes.push_back(Ms(BareDeploy(bench, requests, names, "bare")));
      bench.RemoveThroughWorker(names);
    }
    const double ratio = Median(workerTimes) / Median(bareTimes);
    fmt::print(
        "  N={:2}: worker {:.0f} ms, bare engine {:.0f} ms (medians of 3 alternated rounds)"
        "  ratio {:.2f}x  -> {}\n",
        n, Median(workerTimes), Median(bareTimes), ratio,
        ratio <= 1.05 ? "within target" : "OVER TARGET");
    fmt::print("        worker engine requests per replica: {:.1f}:",
               static_cast<double>(requestCount) / (3.0 * n));
    for (const auto& [kind, count] : kinds) {
      fmt::print(" {} x{:.1f};", kind, static_cast<double>(count) / (3.0 * n));
    }
    fmt::print("\n");
  }
}

// Where the resident memory is: anonymous (heap, stacks) and file-backed (the binary and its
// libraries), the number of threads, how much of it no other process shares (the shared
// libraries' pages are counted in every process that maps them), and how much is code left
// resident by start-up (see WorkerProcess::ResidentCode).
std::string MemoryParts(const WorkerProcess& worker) {
  const WorkerProcess::Code code = worker.ResidentCode();
  return fmt::format(
      "{:.1f} MB anonymous, {:.1f} MB of mapped files, {} threads; {:.1f} MB not "
      "shared with other processes; {:.1f} MB of executable code, {:.1f} MB of it the "
      "worker binary's",
      worker.Status("RssAnon") / 1024.0, worker.Status("RssFile") / 1024.0,
      worker.Status("Threads"), worker.PrivateKiB() / 1024.0, code.totalKiB / 1024.0,
      code.binaryKiB / 1024.0);
}

struct SteadyFigures {
  std::vector<double> cpuMs, timeMs, requestsPerReplica, connections, instructions;
  std::map<std::string, size_t> kinds;
};

// Redelivers `message` (every replica shown DONE) once: waits until the worker is quiet again.
void Redeliver(Bench& bench, WorkerProcess& worker, const json& message, size_t replicas,
               SteadyFigures& figures) {
  bench.WaitQuiet();
  const size_t firstRequest = bench.engine().RequestCount();
  const size_t firstConnection = bench.engine().ConnectionCount();
  const size_t loads = worker.LogCount("[SERVICE] Trying to load docker image");
  if (bench.callgrind()) bench.callgrind()->Begin(worker.pid());
  const auto cpu = worker.Cpu();
  const auto pushed = Clock::now();
  // A line pushed as the worker's connection reaches its time limit is lost, as on the real
  // stream; the orchestrator sends the state again on the next connection, and so does this.
  const auto deadline = Clock::now() + 120s;
  bool handled = false;
  while (!handled && Clock::now() < deadline) {
    bench.Deliver(message);
    handled = WaitFor(
        [&] {
          return worker.LogCount("[SERVICE] Trying to load docker image") >= loads + replicas;
        },
        15s);
  }
  Check(handled, "the redelivery was not handled");
  const auto last = bench.WaitQuiet();
  figures.cpuMs.push_back(Ms(worker.Cpu() - cpu));
  if (bench.callgrind()) {
    figures.instructions.push_back(static_cast<double>(bench.callgrind()->End(worker.pid())));
  }
  figures.timeMs.push_back(Ms(last - pushed));
  auto requests = bench.engine().Requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(firstRequest));
  for (const auto& request : requests) ++figures.kinds[RequestKind(request, bench.token())];
  figures.requestsPerReplica.push_back(static_cast<double>(requests.size()) / replicas);
  figures.connections.push_back(
      static_cast<double>(bench.engine().ConnectionCount() - firstConnection));
}

void MeasureSteadyAndMemory(Bench& bench, bool memory, std::chrono::seconds soak) {
  WorkerProcess& worker = bench.Worker();
  bench.Deliver(json::array());
  bench.WaitQuiet(1s);
  const long idle = worker.RssKiB();
  const std::string idleParts = MemoryParts(worker);

  std::vector<std::string> all;
  json deploying = json::array();
  json done = json::array();
  for (int s = 0; s < kSteadyServices; ++s) {
    std::vector<std::string> names;
    for (int r = 0; r < kSteadyReplicasPerService; ++r) {
      names.push_back(bench.Replica(fmt::format("s{}r{}", s, r)));
    }
    all.insert(all.end(), names.begin(), names.end());
    deploying.push_back(bench.Service(100 + s, names, "IN_PROGRESS"));
    done.push_back(bench.Service(100 + s, names, "DONE"));
  }
  const auto pushed = Clock::now();
  bench.Deliver(deploying);
  Check(WaitFor([&] { return bench.ReportsSince(pushed).size() >= all.size(); }, 600s),
        "the 100 replicas were not reported");
  fmt::print("\n  (100 replicas deployed in {:.1f} s)\n", Ms(Clock::now() - pushed) / 1000);

  SteadyFigures figures;
  for (int i = 0; i < kRedeliveries; ++i) Redeliver(bench, worker, done, all.size(), figures);
  const long loaded = worker.RssKiB();
  const std::string loadedParts = MemoryParts(worker);
  fmt::print(
      "\n== steady: an unchanged {}-replica message redelivered (target <= 20 ms CPU; medians of "
      "{})\n",
      all.size(), kRedeliveries);
  const double cpu = Median(figures.cpuMs);
  fmt::print("  worker CPU {:.1f} ms per message  -> {}\n", cpu,
             cpu <= 20 ? "within target" : "OVER TARGET");
  if (bench.callgrind()) {
    fmt::print("  worker instructions {:.1f} M per message (under callgrind)\n",
               Median(figures.instructions) / 1e6);
  }
  fmt::print("  time to handle {:.0f} ms (data line to the last engine request)\n",
             Median(figures.timeMs));
  fmt::print("  engine requests per replica {:.2f}:", Median(figures.requestsPerReplica));
  for (const auto& [kind, count] : figures.kinds) {
    fmt::print(" {} x{:.2f};", kind,
               static_cast<double>(count) / (kRedeliveries * static_cast<double>(all.size())));
  }
  fmt::print("\n");
  fmt::print("  new engine connections per message {:.0f}\n", Median(figures.connections));

  if (memory) {
    fmt::print(
        "\n== memory: resident set (targets <= 8 MB idle, <= 30 MB with 100 replicas, no "
        "growth)\n");
    fmt::print("  idle, no replicas: {:.1f} MB ({})  -> {}\n", idle / 1024.0, idleParts,
               idle <= 8 * 1024 ? "within target" : "OVER TARGET");
    fmt::print("  100 replicas after {} redeliveries: {:.1f} MB ({})  -> {}\n", kRedeliveries,
               loaded / 1024.0, loadedParts, loaded <= 30 * 1024 ? "within target" : "OVER TARGET");
    // The soak: redeliveries back to back, the stream cut every 15 s (the worker reconnects
    // after its 10 s pause).
    const auto soakEnd = Clock::now() + soak;
    auto nextCut = Clock::now() + 15s;
    long peak = loaded;
    int deliveries = 0;
    const size_t connections = bench.Connections();
    SteadyFigures soaked;
    while (Clock::now() < soakEnd) {
      if (Clock::now() >= nextCut) {
        const size_t before = bench.Connections();
        bench.CutStream();
        Check(WaitFor([&] { return bench.Connections() > before; }, 60s),
              "the worker did not reconnect");
        nextCut = Clock::now() + 15s;
      }
      Redeliver(bench, worker, done, all.size(), soaked);
      ++deliveries;
      peak = std::max(peak, worker.RssKiB());
    }
    const long after = worker.RssKiB();
    fmt::print(
        "  soak of {} s: {} redeliveries, {} reconnects: {:.1f} MB at the end, peak {:.1f} "
        "MB, growth {:+.1f} MB  -> {}\n",
        soak.count(), deliveries, bench.Connections() - connections, after / 1024.0, peak / 1024.0,
        (after - loaded) / 1024.0, after <= loaded + 1024 ? "no growth beyond 1 MB" : "GROWS");
  }
  bench.RemoveThroughWorker(all);
}

}  // namespace
}  // namespace kestovan::bench

int main(int argc, char** argv) {
  using namespace kestovan::bench;
  std::chrono::seconds soak(40);
  std::set<std::string> only;
  std::optional<std::filesystem::path> log;
  std::string worker = WORKER_BINARY;
  std::optional<Callgrind> callgrind;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--soak=")) {
      soak = std::chrono::seconds(std::stol(arg.substr(7)));
    } else if (arg.starts_with("--worker=")) {
      worker = arg.substr(9);
    } else if (arg.starts_with("--callgrind=")) {
      callgrind.emplace(arg.substr(12));
    } else if (arg.starts_with("--log=")) {
      log = arg.substr(6);
    } else if (arg.starts_with("--only=")) {
      std::string list = arg.substr(7);
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        only.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      fmt::print(stderr,
                 "usage: {} [--soak=SECONDS] [--only=start,deploy,steady,memory] [--log=FILE] "
                 "[--worker=PATH] [--callgrind=DIR]\n",
                 argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* name) { return only.empty() || only.contains(name); };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print(
      "instance role, end to end (the machine is shared with other work: absolute times are "
      "noisy, so ratios are measured side by side in this run and figures are medians)\n");
  try {
    Bench bench(worker, log, std::move(callgrind));
    if (wanted("start")) MeasureStart(bench);
    if (wanted("deploy")) MeasureDeploy(bench);
    if (wanted("steady") || wanted("memory")) MeasureSteadyAndMemory(bench, wanted("memory"), soak);
  } catch (const std::exception& e) {
    fmt::print(stderr, "instance_role_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
