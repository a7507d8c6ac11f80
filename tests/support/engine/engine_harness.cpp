/*
 * Drives the container engine, the test registries and the object store from outside the code
 * under test, by running command-line programs and probing TCP ports. The engine calls go through
 * Docker() to RunProgram(), which turns a failure to start into a status, so callers look at
 * results and not exceptions. Service lookups read the environment and the services file afresh,
 * then try to connect before handing out an access record. EngineRun ties a random token to what a
 * test creates and removes the matches when it is destroyed.
 */
#include "tests/support/engine/engine_harness.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/process/child_process.hpp"

namespace kestovan::harness {
namespace {

constexpr char kStartHint[] = "start the test services with scripts/start-test-services";

// A variable that is set but empty counts as set and gives "", not the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "KEY=value" lines; '#' comments and blank lines are skipped.
std::map<std::string, std::string> ReadSettingsFile(const std::string& path) {
  // A file that cannot be opened gives an empty map. Each line is split at its first '=', so
  // "A=b=c" stores "b=c" under "A", and a repeated key keeps its last value.
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// The settings of the test services: each from its environment variable when set, else from
// the services file of scripts/start-test-services.
struct ServiceSettings {
  // Must stay declared before `file`, whose initializer reads it: members are initialized in
  // declaration order.
  std::string path = EnvOr("KESTOVAN_TEST_STATE_DIR", "/var/lib/kestovan-test") + "/services.env";
  std::map<std::string, std::string> file = ReadSettingsFile(path);

  std::string Get(const char* name) const {
    auto it = file.find(name);
    return EnvOr(name, it != file.end() ? it->second : std::string());
  }
};

// True when something accepts TCP connections at "host:port" (IPv4 literal hosts only, which
// is all the test registries use).
bool Listening(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// `line` is "<id> <name>"; the id joins `ids` when the name holds `token`.
void AddIfNameHolds(const std::string& line, const std::string& token, std::set<std::string>& ids) {
  // The search for the token starts at the space, so a token that happens to occur in the
  // hexadecimal id does not select an unrelated object.
  auto space = line.find(' ');
  if (space != std::string::npos && line.find(token, space) != std::string::npos) {
    ids.insert(line.substr(0, space));
  }
}

std::string DockerProgram() {
  // The Debian package's client; another one earlier on PATH may not speak to dockerd 20.10.
  return access("/usr/bin/docker", X_OK) == 0 ? "/usr/bin/docker" : "docker";
}

}  // namespace

bool InCi() {
  std::string ci = EnvOr("CI", "");
  return ci == "true" || ci == "1";
}

// Exceptions from the launch become status -1 with the reason in `err`, so a test can compare the
// status without a try block.
ProgramResult RunProgram(const std::vector<std::string>& argv) {
  try {
    startup::ChildResult run = startup::RunInheriting(argv);
    return {run.status, std::move(run.out), std::move(run.err)};
  } catch (const std::exception& e) {
    return {.status = -1, .out = "", .err = fmt::format("cannot run {}: {}", argv[0], e.what())};
  }
}

// Port 0 in the zeroed address makes the kernel choose, and getsockname reads the choice back. The
// socket is closed before returning, so the port is not reserved and the caller should bind it
// soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

ProgramResult Docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv{DockerProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Docker prints an array even for one name, hence at(0). Null stands for any failing inspect,
// including an engine that does not answer.
nlohmann::json InspectContainer(const std::string& name) {
  auto inspected = Docker({"inspect", "--type", "container", name});
  if (inspected.status != 0) return nullptr;
  return nlohmann::json::parse(inspected.out).at(0);
}

bool ContainerRunning(const std::string& name) {
  nlohmann::json inspected = InspectContainer(name);
  return !inspected.is_null() && inspected["State"]["Running"].get<bool>();
}

// Unlike FreePort, this leaves the address at zero, which is INADDR_ANY, so the chosen port is
// free on the host's IPv4 addresses and not just on loopback.
int FreeHostPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string EngineNow() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The fraction is padded to nine digits because it is read as a decimal: 5 ns after second 12
  // must be "12.000000005", while "12.5" would mean half a second.
  return fmt::format("{}.{:09}", ns / 1000000000, ns % 1000000000);
}

// Counts kill events whose signal attribute is "1", the number of SIGHUP. The --until bound makes
// the client end instead of following new events. A failing client gives -1, which keeps it
// distinct from no hangups.
int Hangups(const std::string& name, const std::string& since) {
  auto events =
      Docker({"events", "--since", since, "--until", EngineNow(), "--filter", "container=" + name,
              "--filter", "event=kill", "--format", "{{.Actor.Attributes.signal}}"});
  if (events.status != 0) return -1;
  int count = 0;
  std::istringstream lines(events.out);
  for (std::string line; std::getline(lines, line);) count += line == "1";
  return count;
}

std::string ServiceSetting(const char* name) { return ServiceSettings().Get(name); }

// Asking for the server's API version forces the client to contact the engine; the client's own
// version would print without one.
std::optional<std::string> EngineMissing() {
  auto version = Docker({"version", "--format", "{{.Server.APIVersion}}"});
  if (version.status == 0) return std::nullopt;
  return fmt::format("the container engine does not answer ({}); {}",
                     FirstLine(version.err.empty() ? version.out : version.err), kStartHint);
}

Result<RegistryAccess> Registry() {
  ServiceSettings settings;
  RegistryAccess access{settings.Get("KESTOVAN_TEST_REGISTRY"),
                        settings.Get("KESTOVAN_TEST_REGISTRY_USER"),
                        settings.Get("KESTOVAN_TEST_REGISTRY_PASSWORD"),
                        settings.Get("KESTOVAN_TEST_MARKETPLACE_REGISTRY")};
  if (access.address.empty() || access.user.empty() || access.password.empty() ||
      access.marketplace.empty()) {
    return Failf("no test registry settings (environment or {}); {}", settings.path, kStartHint);
  }
  for (const auto& address : {access.address, access.marketplace}) {
    if (!Listening(address)) {
      return Failf("the test registry at {} does not answer; {}", address, kStartHint);
    }
  }
  return access;
}

ProgramResult RcloneOnStore(const ObjectStoreAccess& store, std::vector<std::string> args) {
  // Rclone reads RCLONE_CONFIG_CHECK_* as the definition of a remote named "check". The variables
  // are set in this process for the child to inherit and stay set afterwards; the overwrite flag
  // lets a later call name another store.
  setenv("RCLONE_CONFIG_CHECK_TYPE", "s3", 1);
  setenv("RCLONE_CONFIG_CHECK_PROVIDER", "Other", 1);
  setenv("RCLONE_CONFIG_CHECK_ENDPOINT", store.endpoint.c_str(), 1);
  setenv("RCLONE_CONFIG_CHECK_ACCESS_KEY_ID", store.access_key.c_str(), 1);
  setenv("RCLONE_CONFIG_CHECK_SECRET_ACCESS_KEY", store.secret_key.c_str(), 1);
  unsetenv("AWS_CA_BUNDLE");
  args.insert(args.begin(), "rclone");
  return RunProgram(args);
}

Result<ObjectStoreAccess> ObjectStore() {
  ServiceSettings settings;
  ObjectStoreAccess access;
  access.endpoint = settings.Get("KESTOVAN_TEST_S3_ENDPOINT");
  access.container_endpoint = settings.Get("KESTOVAN_TEST_S3_CONTAINER_ENDPOINT");
  access.bucket = settings.Get("KESTOVAN_TEST_S3_BUCKET");
  if (access.endpoint.empty() || access.container_endpoint.empty() || access.bucket.empty()) {
    return Failf("no test object store settings (environment or {}); {}", settings.path,
                 kStartHint);
  }
  for (const auto& endpoint : {access.endpoint, access.container_endpoint}) {
    const size_t scheme = endpoint.find("://");
    const std::string address =
        scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
    if (!Listening(address)) {
      return Failf("the test object store at {} does not answer; {}", address, kStartHint);
    }
  }
  return access;
}

EngineRun::EngineRun() {
  std::random_device device;
  // Zero padding keeps the token at eight digits: 0xabc becomes "00000abc".
  token_ = fmt::format("{:08x}", static_cast<uint32_t>(device()));
}

EngineRun::~EngineRun() { Cleanup(); }

std::string EngineRun::Label() const { return fmt::format("{}={}", kRunLabel, token_); }

// Containers go before networks because the engine refuses to remove a network with active
// endpoints. The sets merge ids found by both label and name, so each is passed once. Running it
// again is harmless, as it removes only what it lists.
void EngineRun::Cleanup() const {
  std::set<std::string> containers, networks;
  for (const auto& filter : {Label(), "io.kestovan.service-uuid=" + token_}) {
    for (const auto& id : Lines(Docker({"ps", "-aq", "--filter", "label=" + filter}).out)) {
      containers.insert(id);
    }
  }
  // Name filters match substrings; a listed name must still hold the token.
  for (const auto& line :
       Lines(Docker({"ps", "-a", "--filter", "name=" + token_, "--format", "{{.ID}} {{.Names}}"})
                 .out)) {
    AddIfNameHolds(line, token_, containers);
  }
  // The client rejects `rm` without a name, so nothing is run when no container matched.
  if (!containers.empty()) {
    std::vector<std::string> args{"rm", "-f", "-v"};
    args.insert(args.end(), containers.begin(), containers.end());
    Docker(args);
  }
  for (const auto& id :
       Lines(Docker({"network", "ls", "-q", "--filter", "label=" + Label()}).out)) {
    networks.insert(id);
  }
  for (const auto& line : Lines(
           Docker({"network", "ls", "--filter", "name=" + token_, "--format", "{{.ID}} {{.Name}}"})
               .out)) {
    AddIfNameHolds(line, token_, networks);
  }
  if (!networks.empty()) {
    std::vector<std::string> args{"network", "rm"};
    args.insert(args.end(), networks.begin(), networks.end());
    Docker(args);
  }
}

}  // namespace kestovan::harness
