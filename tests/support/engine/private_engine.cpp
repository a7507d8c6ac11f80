/*
 * Runs a second dockerd as a child process and steers it through the docker and ip programs,
 * reading their exit codes and output. Start() makes the bridge first, because Launch() names it
 * on the daemon's command line; Launch() then polls until the daemon answers. pid_ and bridge_
 * record what is still to be undone: Stop() ends the process while pid_ is positive and deletes
 * the link while bridge_ is not empty, so it also works after a partial start and may be called
 * twice.
 */
#include "tests/support/engine/private_engine.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/process/spawn.hpp"

extern char** environ;

namespace kestovan::harness {
namespace {

using namespace std::chrono_literals;

// How long a stop waits for the containers before the engine kills them.
constexpr char kShutdownTimeoutSeconds[] = "2";

}  // namespace

Result<std::unique_ptr<PrivateEngine>> PrivateEngine::Start(std::string dir) {
  if (::access("/usr/sbin/dockerd", X_OK) != 0) return Failf("no dockerd on this machine");
  // The unique_ptr owns the engine before anything is made, so an early return below runs the
  // destructor, which undoes what was done so far.
  std::unique_ptr<PrivateEngine> engine(new PrivateEngine(std::move(dir)));
  if (auto bridged = engine->AddBridge(); !bridged) return Fail(bridged.error());
  if (auto launched = engine->Launch(true); !launched) return Fail(launched.error());
  return engine;
}

PrivateEngine::PrivateEngine(std::string dir)
    : dir_(std::move(dir)), socket_(dir_ + "/docker.sock") {}

PrivateEngine::~PrivateEngine() { Stop(); }

Result<> PrivateEngine::AddBridge() {
  std::random_device random;
  const std::string addresses = RunProgram({"/usr/sbin/ip", "-4", "-o", "addr", "show"}).out;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const unsigned int subnet = random() % 256;
    const std::string gateway = fmt::format("10.212.{}.1", subnet);
    if (addresses.find(fmt::format("10.212.{}.", subnet)) != std::string::npos) continue;
    // Five characters and eight hex digits make 13, within the 15 that Linux allows for an
    // interface name.
    const std::string name = fmt::format("kvpe-{:08x}", random());
    if (RunProgram({"/usr/sbin/ip", "link", "add", name, "type", "bridge"}).status != 0) continue;
    // Noted before the address is set, so that Stop() deletes the link even when a step below
    // fails.
    bridge_ = name;
    if (RunProgram({"/usr/sbin/ip", "addr", "add", gateway + "/24", "dev", name}).status != 0 ||
        RunProgram({"/usr/sbin/ip", "link", "set", name, "up"}).status != 0) {
      return Failf("cannot set up the bridge {}", name);
    }
    return {};
  }
  return Failf("no free /24 for a bridge in 10.212.0.0/16");
}

Result<> PrivateEngine::Launch(bool withAddressPool) {
  std::error_code ignored;
  std::filesystem::create_directories(dir_, ignored);
  std::vector<std::string> argv = {"/usr/sbin/dockerd",
                                   "--data-root=" + dir_ + "/data",
                                   "--exec-root=" + dir_ + "/exec",
                                   "--pidfile=" + dir_ + "/docker.pid",
                                   "--host=unix://" + socket_,
                                   "--bridge=" + bridge_,
                                   "--iptables=false",
                                   "--ip-masq=false",
                                   "--ip-forward=false",
                                   "--shutdown-timeout=" + std::string(kShutdownTimeoutSeconds),
                                   "--storage-driver=overlay2"};
  if (withAddressPool) argv.push_back("--default-address-pool=base=10.213.0.0/16,size=24");
  const std::string log = dir_ + "/dockerd.log";
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  try {
    pid_ = startup::SpawnLogged(argv[0], {argv.begin() + 1, argv.end()}, env, log);
  } catch (const std::exception& e) {
    return Failf("cannot start dockerd: {}", e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (RunProgram({"/usr/bin/docker", "-H", Host(), "version"}).status != 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the child and its number may be reused; forgetting it keeps
      // Terminate() from signalling some other process.
      pid_ = -1;
      return Failf("dockerd ended at start; see {}", log);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return Failf("dockerd does not answer after 60 s; see {}", log);
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

Result<> PrivateEngine::Restart() {
  Terminate();
  return Launch(false);
}

void PrivateEngine::Stop() {
  if (pid_ > 0) {
    // The networks' bridges live in the host's namespace: the engine removes them with the
    // networks, which must have no container left.
    auto listed = RunProgram({"/usr/bin/docker", "-H", Host(), "ps", "-aq"});
    std::vector<std::string> remove = {"/usr/bin/docker", "-H", Host(), "rm", "-f"};
    for (size_t start = 0; start < listed.out.size();) {
      size_t end = listed.out.find('\n', start);
      if (end == std::string::npos) end = listed.out.size();
      if (end > start) remove.push_back(listed.out.substr(start, end - start));
      start = end + 1;
    }
    // The first five words are the command itself. docker rm without a container is an error, so
    // it runs only when at least one ID was added.
    if (remove.size() > 5) RunProgram(remove);
    RunProgram({"/usr/bin/docker", "-H", Host(), "network", "prune", "-f"});
    Terminate();
  }
  if (!bridge_.empty()) {
    RunProgram({"/usr/sbin/ip", "link", "del", bridge_});
    bridge_.clear();
  }
}

void PrivateEngine::Terminate() {
  // kill() takes -1 as every process the caller may signal and 0 as its own process group, so
  // neither may get through.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the daemon is gone, so that Restart() does not start another on directories still
  // in use. A signal that interrupts the wait only repeats it.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kestovan::harness
