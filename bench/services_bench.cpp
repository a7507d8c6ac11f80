// The instance worker's hot path on a large services message: decoding the message and
// hashing each service's configuration (the hash that decides whether its containers are
// re-created). The message is generated here (about 1 MiB, 100+ services with replicas, links,
// ports, health checks, volumes with backup settings, plain and secret variables, side tasks
// and files) unless `--message FILE` names one to use instead. Beside it, the engine's
// inspection of one service container, which the worker reads for each of its containers.
//
// Reports MB/s (10^6 bytes per second of CPU time) for the decodes and the time of one hash.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/engine/engine_json.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan {
namespace {

using nlohmann::json;
using openapi::ListServicesResponse;
using openapi::ListServicesResponseService;

// 1 << 20 is 1048576 bytes. ServicesMessage compares it with the summed texts of the services
// alone, so it is a lower bound: the finished message is larger by what the last service
// overshoots, the commas and the outer object.
constexpr size_t kTargetBytes = 1 << 20;
// A floor on the count, so that large services cannot shrink the list below it: the loop in
// ServicesMessage ends when both limits are met.
constexpr int kMinServices = 100;

// Built from the two numbers alone, so the generated message is the same in each run. Uuid(500, 3)
// gives 000001f4-0003-4000-8000-0000003c6acf: 500 is 1f4 in hex, and 500 * 7919 + 3 = 3959503 is
// 3c6acf. The widths are minimums, so a b above 65535 would lengthen the second group. Callers
// give each kind of record its own a, which keeps their ids apart.
std::string Uuid(int a, int b) {
  return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", a, b, a * 7919 + b);
}

json Replica(int service, int n) {
  // json::array is spelled out where a list of objects is wanted, because nlohmann/json reads a
  // bare braced list as an object whenever all its elements are pairs that start with a string.
  // Keep it when adding lists here, or the shape of the message may change.
  return {{"desiredState", "DEPLOYED"},
          {"status", "DONE"},
          {"attempts", n},
          {"instanceUuid", Uuid(900 + n, service)},
          {"instancePoolUuid", Uuid(800, service % 4)},
          {"privateIp", fmt::format("10.{}.{}.{}", service % 250, n, 10 + n)},
          {"containerId", fmt::format("svc-{}-replica-{}", service, n)},
          {"success", true},
          {"canReceiveTraffic", n != 2},
          {"error", ""},
          {"healthChecks", json::array({{{"attempts", 1},
                                         {"exitCode", 0},
                                         {"name", "http"},
                                         {"isTimeout", false},
                                         {"success", true}}})},
          {"ports", json::array({{{"servicePort", 8080},
                                  {"serviceMeshPort", 18080},
                                  {"protocol", "http"},
                                  {"isPublic", true},
                                  {"allowedServiceIds", json::array({"api", "worker"})}}})},
          {"createdAt", "2024-05-01T10:00:00.123456Z"},
          {"isOutdated", false}};
}

// The numbers keep the settings of different volumes apart. The access key ends in service * 10 +
// n, so service 12 with n = 2 ends in 122; this stays unique while n is below 10, and Service
// passes 0 to 2.
json BackupConfiguration(int service, int n) {
  return {{"encryptedValues", {{"s3SecretKey", std::string(64, 'k')}}},
          {"s3Region", "eu-west-3"},
          {"s3Endpoint", "https://s3.eu-west-3.example.net"},
          {"s3AccessKey", fmt::format("AKIA{:016d}", service * 10 + n)},
          {"s3SecretKeyUuid", Uuid(700 + n, service)},
          {"s3BucketName", "backups"},
          {"s3Path", fmt::format("services/{}/volume-{}", service, n)},
          {"cronPeriod", "0 3 * * *"},
          {"compressionFormat", "zstd"},
          {"backupRetentionDays", 14},
          {"backupCpuLimit", 250.5},
          {"backupMemoryLimitMiB", 256},
          {"alertThresholdMinutes", 90}};
}

// Builds one service from its index, with the fixed fields first and the lists appended after. The
// modulo terms make services share pools, environments and images as a real set would. Service 20,
// for example, gets pool 20 % 4 = 0, environment 20 % 8 = 4, image app-8, version 1.6.20 and,
// because 20 % 10 is 0, a cron expression; service 21 gets an empty one.
json Service(int i) {
  json service = {
      {"cronLeaseDurationMinutes", 0},
      {"status", "DONE"},
      {"desiredState", "DEPLOYED"},
      {"deploymentStrategy", "ROLLING"},
      {"action", "UPDATE"},
      {"jobId", Uuid(100, i)},
      {"loggerDomain", "logs.example.net"},
      {"prometheusDomain", "metrics.example.net"},
      {"createdAt", "2024-05-01T10:00:00Z"},
      {"startedAt", "2024-05-01T10:00:01Z"},
      {"updatedAt", "2024-05-01T10:00:02.5Z"},
      {"errors", json::array()},
      {"outputs", {{"url", fmt::format("https://svc-{}.example.net", i)}, {"ready", true}}},
      {"environmentGroupUuid", Uuid(200, 1)},
      {"workspaceUuid", Uuid(300, 1)},
      {"environmentUuid", Uuid(400, i % 8)},
      {"serviceUuid", Uuid(500, i)},
      {"serviceId", fmt::format("service-{}", i)},
      {"serviceName", fmt::format("Service {}", i)},
      {"cronExpression", i % 10 == 0 ? "*/5 * * * *" : ""},
      {"constraints", {{"instancePoolUuids", json::array({Uuid(800, i % 4)})}, {"tags", {"ssd"}}}},
      {"cpuLimit", 500 + i},
      {"memoryLimitMiB", 1024},
      {"baseDns", "example.net"},
      {"count", 3},
      {"countMin", 1},
      {"countMax", 6},
      {"cpuLimitHigh", 0.8},
      {"cpuLimitLow", 0.2},
      {"cpuDurationMinutes", 5},
      {"cpuWindowMinutes", 10},
      {"environmentHash", 1234567.0 + i},
      {"environmentGroupHash", 7654321.0},
      {"secretUuids", json::array({Uuid(600, i), Uuid(601, i)})},
      {"nextRunAt", "2024-05-01T10:05:00Z"},
      {"restartPolicy", {{"intervalMinutes", 5}, {"maxRestarts", 3}}},
      {"serviceConfiguration",
       {{"docker",
         {{"image", fmt::format("registry.example.net/team/app-{}", i % 12)},
          {"imageVersion", fmt::format("1.{}.{}", i % 7, i)},
          {"isPrivateRegistry", true},
          {"command", "/app/server"},
          {"args", "--listen :8080 --log-format json"},
          {"hostname", fmt::format("service-{}", i)},
          {"clearCredentials", {{"username", "deploy"}, {"token", std::string(40, 't')}}},
          {"secretUuid", Uuid(602, i)}}}}},
  };
  // The key does not exist yet: operator[] adds it as null, and the first push_back turns the null
  // into an array. The lists below are started in the same way.
  for (int r = 0; r < 3; ++r) service["replicas"].push_back(Replica(i, r));
  // Links point at the next three services, with ids wrapped at 128: service 127 links to
  // service-0, service-1 and service-2.
  for (int l = 0; l < 3; ++l) {
    json link = {{"toServicePort", 5432 + l},
                 {"localExposedPort", 15432 + l},
                 {"environmentUuid", Uuid(400, i % 8)},
                 {"toServiceId", fmt::format("service-{}", (i + l + 1) % 128)},
                 {"toServiceProtocol", "tcp"},
                 {"variableHost", fmt::format("LINK_{}_HOST", l)},
                 {"variablePort", fmt::format("LINK_{}_PORT", l)},
                 {"variableAddress", fmt::format("LINK_{}_ADDR", l)}};
    // l % 2 varies the replica count: links 0 and 2 get one replica and link 1 gets two, so a
    // service carries four link replicas besides its own three.
    for (int r = 0; r <= l % 2; ++r) link["replicas"].push_back(Replica(i + l + 1, r));
    service["links"].push_back(link);
  }
  // Port 8080 is the public http one; 8081 to 8083 are tcp and not public.
  for (int p = 0; p < 4; ++p) {
    service["ports"].push_back(
        {{"servicePort", 8080 + p}, {"protocol", p ? "tcp" : "http"}, {"isPublic", p == 0}});
  }
  // The rule sends public port 443 to 8080, the first port of the list above.
  service["loadBalancerRules"].push_back({{"publicPort", 443},
                                          {"servicePort", 8080},
                                          {"serviceId", fmt::format("service-{}", i)},
                                          {"loadBalancerRuleUuid", Uuid(1000, i)},
                                          {"domain", fmt::format("svc-{}.example.net", i)},
                                          {"urlPrefix", "/"},
                                          {"protocol", "https"},
                                          {"sslEnabled", true}});
  for (int h = 0; h < 2; ++h) {
    service["healthChecks"].push_back(
        {{"intervalSeconds", 10},
         {"timeoutSeconds", 3},
         {"initialDelaySeconds", 5},
         {"retries", 3},
         {"restartPolicy", "on-failure"},
         {"name", h ? "tcp" : "http"},
         {"exec",
          {{"exitCode", 0}, {"command", {"wget", "-q", "-O-", "http://127.0.0.1:8080/health"}}}}});
  }
  // Each volume carries its own backup settings, and v goes into both its id and those settings,
  // so no two volumes of a service are equal.
  for (int v = 0; v < 3; ++v) {
    service["volumes"].push_back({{"serviceVolumeUuid", Uuid(1100 + v, i)},
                                  {"name", fmt::format("data-{}", v)},
                                  {"path", fmt::format("/var/lib/app/{}", v)},
                                  {"directoryOwner", {{"userId", "1000"}, {"groupId", "1000"}}},
                                  {"directoryPerms", "0750"},
                                  {"backupConfiguration", BackupConfiguration(i, v)}});
  }
  // The first Uuid argument runs from 1200 to 1211 here, which stays clear of the volumes (1100 to
  // 1102) and the secrets (1300 to 1302). More than 100 variables would run into the range of the
  // secrets.
  for (int e = 0; e < 12; ++e) {
    service["environmentVariables"].push_back({{"uuid", Uuid(1200 + e, i)},
                                               {"key", fmt::format("APP_SETTING_{}", e)},
                                               {"value", fmt::format("value-{}-{}", i, e)}});
  }
  // The inner key, Uuid(900, s), does not depend on i, so the same three keys recur in every
  // service, while secretUuid differs from service to service. Only the first secret is marked as
  // shared.
  for (int s = 0; s < 3; ++s) {
    service["sensitiveEnvironmentVariables"].push_back(
        {{"encryptedValues", {{Uuid(900, s), std::string(64, 'e')}}},
         {"lastRefreshSecret", "2024-04-30T22:00:00Z"},
         {"key", fmt::format("SECRET_{}", s)},
         {"secretUuid", Uuid(1300 + s, i)},
         {"isShared", s == 0}});
  }
  service["sideTasks"].push_back({{"uuid", Uuid(1400, i)},
                                  {"name", "migrate"},
                                  {"docker",
                                   {{"image", "registry.example.net/team/migrate"},
                                    {"imageVersion", "2.0.1"},
                                    {"command", "/migrate up"}}},
                                  {"isLongLived", false},
                                  {"isPreStart", true},
                                  {"isPostStart", false},
                                  {"cpuLimit", 100},
                                  {"memoryLimitMiB", 128}});
  service["files"].push_back({{"uuid", Uuid(1500, i)},
                              {"content", std::string(300, 'c')},
                              {"path", "/etc/app/config.yaml"},
                              {"perms", "0640"},
                              {"interpolate", true}});
  return service;
}

// A services message of about kTargetBytes.
std::string ServicesMessage() {
  json services = json::array();
  size_t bytes = 0;
  // Goes on while either limit is unmet. With services of 9000 bytes the size decides and the loop
  // stops at 117; with 20000 bytes the size is reached at 53, but the count carries it on to 100.
  for (int i = 0; i < kMinServices || bytes < kTargetBytes; ++i) {
    services.push_back(Service(i));
    // Serializes the service just to learn its length; the text is thrown away and made again by
    // the final dump. This happens before the benchmarks run, so it costs no measured time.
    bytes += services.back().dump().size();
  }
  // nlohmann::json keeps object members sorted by key, so "jwt" comes before "services" in the
  // text, and the fields of a service are in alphabetical order rather than in the order written
  // above.
  return json{{"services", services}, {"jwt", std::string(180, 'j')}}.dump();
}

// The message of `--message FILE`, or the generated one; set by main before any benchmark.
const std::string* message_body = nullptr;

// Valid once main has set message_body. The benchmarks are registered before main starts but run
// after that point, so they may call it; a static initializer may not.
const std::string& Message() { return *message_body; }

// 10^6 bytes per second, as the decode targets are stated.
void ReportMegabytesPerSecond(benchmark::State& state, size_t bytes_per_iteration) {
  // kIsRate divides the value by the elapsed time, so the counter is given the total for all
  // iterations: 200 iterations of 1200000 bytes are 240, and over 2 seconds that shows as 120
  // MB/s. Call this after the timing loop, when iterations() has its final value.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration) / 1e6,
      benchmark::Counter::kIsRate);
}

ListServicesResponse Decode(const std::string& body) {
  auto decoded = openapi::DecodeJson<ListServicesResponse>(body);
  // Ends the whole run, so that the time of a refused message is not reported as a decode time.
  if (!decoded) {
    std::fprintf(stderr, "decoding the message failed: %s\n", decoded.error().message().c_str());
    std::exit(1);
  }
  // *decoded is an lvalue, so without the move the whole message would be copied, and that inside
  // the timed loops.
  return std::move(*decoded);
}

void BM_DecodeServicesMessage(benchmark::State& state) {
  const std::string& body = Message();
  // The decoded message is a temporary that dies within the iteration, so the time includes
  // freeing it. DoNotOptimize keeps the compiler from dropping a result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(Decode(body));
  ReportMegabytesPerSecond(state, body.size());
  state.SetLabel(fmt::format("{} bytes", body.size()));
}
BENCHMARK(BM_DecodeServicesMessage)->Unit(benchmark::kMillisecond);

// One service per iteration: the reported time is the time of one hash.
void BM_ServiceConfigurationHash(benchmark::State& state) {
  // Decoded before the loop, so that the hashes alone are timed.
  const ListServicesResponse message = Decode(Message());
  size_t next = 0;
  for (auto _ : state) {
    const auto& service = message.Services[next];
    // Walks through the services and wraps around: with 117 of them, index 116 is followed by 0.
    // The reported time is thus an average over services of different content, not the time of a
    // single one.
    next = (next + 1) % message.Services.size();
    benchmark::DoNotOptimize(docker::computeServiceHash(service));
  }
  // One hash per iteration, so the items per second are hashes per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(fmt::format("{} services", message.Services.size()));
}
BENCHMARK(BM_ServiceConfigurationHash)->Unit(benchmark::kNanosecond);

// What a services message costs the instance worker before it acts: decode, then hash every
// service.
void BM_DecodeAndHashServicesMessage(benchmark::State& state) {
  const std::string& body = Message();
  for (auto _ : state) {
    // Decoded anew in each iteration and destroyed at its end, so that every pass pays the full
    // cost of one message.
    const ListServicesResponse message = Decode(body);
    for (const ListServicesResponseService& service : message.Services) {
      benchmark::DoNotOptimize(docker::computeServiceHash(service));
    }
  }
  // The bytes are those of the message, but the time covers the hashes too, so this rate is to be
  // compared with the plain decode's to see what hashing adds.
  ReportMegabytesPerSecond(state, body.size());
}
BENCHMARK(BM_DecodeAndHashServicesMessage)->Unit(benchmark::kMillisecond);

// The engine's inspection of a running service container (bench/container_inspect_answer.json,
// taken from a real engine), in the compact form the engine sends, members in its order.
const std::string& InspectAnswer() {
  // A function-local static, so the file is read and parsed once, on the first call. The benchmark
  // makes that call before its timing loop.
  static const std::string answer = [] {
    std::ifstream in(CONTAINER_INSPECT_ANSWER_FILE, std::ios::binary);
    // ordered_json keeps the members in the order of the file, where plain json would sort them.
    // With exceptions off, a missing file and a malformed one both come back as a discarded value,
    // handled below.
    const auto answer = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded()) {
      std::fprintf(stderr, "cannot read %s\n", CONTAINER_INSPECT_ANSWER_FILE);
      std::exit(1);
    }
    // dump() without an indent writes no whitespace between tokens, however the file is laid out.
    return answer.dump() + "\n";
  }();
  return answer;
}

void BM_DecodeContainerInspection(benchmark::State& state) {
  const std::string& answer = InspectAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(docker::ContainerJSONFrom(answer));
  ReportMegabytesPerSecond(state, answer.size());
  state.SetLabel(fmt::format("{} bytes", answer.size()));
}
BENCHMARK(BM_DecodeContainerInspection)->Unit(benchmark::kMicrosecond);

// Reads `--message FILE` (or `--message=FILE`) out of the arguments, leaving the rest to the
// benchmark library. Returns false when the option is malformed.
bool TakeMessageOption(int& argc, char** argv, std::string& path) {
  // Starts at 1 because argv[0] stays in place. The kept arguments are moved down within argv
  // itself, which works because kept never gets ahead of i. "prog --message m.json
  // --benchmark_filter=x" leaves argc at 2, with the filter as argv[1].
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--message") {
      // "--message" as the last argument has no file name after it.
      if (i + 1 >= argc) return false;
      path = argv[++i];
    } else if (arg.starts_with("--message=")) {
      // "--message=" with nothing after it leaves path empty, which main treats like an absent
      // option. If the option is repeated, the last one wins.
      path = std::string(arg.substr(std::string_view("--message=").size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

}  // namespace
}  // namespace kestovan

// The order matters: our own option is taken out first, since the benchmark library would report
// it as unrecognized, and the message is set before any benchmark runs. Returns 2 for bad
// arguments and 1 for an unreadable message file.
int main(int argc, char** argv) {
  std::string path;
  if (!kestovan::TakeMessageOption(argc, argv, path)) {
    std::fprintf(stderr, "usage: %s [--message FILE] [benchmark options]\n", argv[0]);
    return 2;
  }
  if (path.empty()) {
    // Not freed: the string lives until the process ends, so the references from Message() stay
    // valid throughout.
    kestovan::message_body = new std::string(kestovan::ServicesMessage());
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that cannot be opened sets the fail bit of in. The copy through rdbuf() leaves that
    // state alone, so it can still be tested here.
    if (!in) {
      std::fprintf(stderr, "cannot read the message file %s\n", path.c_str());
      return 1;
    }
    // Moving the stream lets str() hand over its buffer instead of copying the whole message.
    kestovan::message_body = new std::string(std::move(content).str());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
