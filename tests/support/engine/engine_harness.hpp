// tests/support/engine/engine_harness.hpp
//
// What a test that touches the real container engine needs around it: whether the engine
// answers (a test skips with the reason on a developer machine, and fails under CI=true), the
// test registries and their account as scripts/start-test-services wrote them, and a run token
// that makes container and network names unique and lets the run remove what it made.
//
// The harness drives the engine through the Debian `docker` client, never through the code
// under test, so a broken client cannot hide its own leftovers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::harness {

// True when the environment says the tests run under CI (CI=true or CI=1): then a missing
// service is a failure, not a reason to skip.
bool InCi();

// The reason the engine cannot be used, or nothing when it answers (DOCKER_HOST is honoured).
std::optional<std::string> EngineMissing();

// The test registries and account. Each value comes from its environment variable
// (KESTOVAN_TEST_REGISTRY, ..._USER, ..._PASSWORD, KESTOVAN_TEST_MARKETPLACE_REGISTRY) when set,
// else from the services file of scripts/start-test-services
// ($KESTOVAN_TEST_STATE_DIR/services.env, /var/lib/kestovan-test/services.env by default).
struct RegistryAccess {
  std::string address;  // authenticated registry, "127.0.0.1:5000"
  std::string user;
  std::string password;
  std::string marketplace;  // the same images without credentials, "127.0.0.1:5001"
};
Result<RegistryAccess> Registry();

// The S3 object store of the tests (s3rver), from KESTOVAN_TEST_S3_ENDPOINT,
// KESTOVAN_TEST_S3_CONTAINER_ENDPOINT and KESTOVAN_TEST_S3_BUCKET (environment, else the
// services file). The account is s3rver's own, which checks the access key id only.
struct ObjectStoreAccess {
  std::string endpoint;            // from this host: "http://127.0.0.1:4568"
  std::string container_endpoint;  // from a container on the engine: "http://172.17.0.1:4568"
  std::string bucket;
  std::string access_key = "S3RVER";
  std::string secret_key = "S3RVER";
};
Result<ObjectStoreAccess> ObjectStore();

// A setting of the test services: its environment variable when set, else its line in the
// services file of scripts/start-test-services, else "".
std::string ServiceSetting(const char* name);

// Exit status (128 + signal number when a signal ended it, -1 when it could not be started)
// and outputs of a program run with an argument list (no shell), found on PATH, in this
// process's environment.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Runs rclone on this host with `args`, in which the remote "check:" is the store of `store`
// (defined by the environment, with this machine's AWS_CA_BUNDLE, which rclone's S3 client
// refuses, removed).
ProgramResult RcloneOnStore(const ObjectStoreAccess& store, std::vector<std::string> args);

// A TCP port nobody listens on at the moment (the kernel's pick for port 0 on 127.0.0.1), for
// a server a test starts: fixed ports collide between tests running at once.
int FreePort();

// Runs the engine's command-line client with `args`.
ProgramResult Docker(const std::vector<std::string>& args);

// The engine's inspection of container `name` (the JSON object of `docker inspect`), or null
// when there is no such container.
nlohmann::json InspectContainer(const std::string& name);
// Whether container `name` exists and runs.
bool ContainerRunning(const std::string& name);

// A host TCP port nobody listens on now (the kernel's pick), for a container to publish: a
// fixed port would collide with a test running beside this one.
int FreeHostPort();

// The engine's clock now, as `docker events --since/--until` take it (seconds and
// nanoseconds since the epoch).
std::string EngineNow();

// How many SIGHUPs the engine delivered to containers named `name` from `since` (an
// EngineNow() value) until now, read back from the engine's own event log.
int Hangups(const std::string& name, const std::string& since);

// Label key that marks what a test run made by hand (the "io.kestovan." prefix belongs to the
// worker's own labels).
inline constexpr char kRunLabel[] = "kestovan-test.run";

// One test run on the engine. `token()` is eight lower-case hexadecimal digits, unique per
// run, fit for the middle part of a platform container name and for a service uuid. On
// destruction (or Cleanup()) every container and network that carries the token, in its name,
// in kRunLabel or in the "io.kestovan.service-uuid" label, is removed by force.
class EngineRun {
 public:
  EngineRun();
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  const std::string& token() const { return token_; }
  // "kestovan-test.run=<token>", for `docker run --label`.
  std::string Label() const;
  void Cleanup() const;

 private:
  std::string token_;
};

}  // namespace kestovan::harness

// Ends the current test when `missing` (an expression giving an optional reason) holds a
// reason: skipped with it, or failed under CI.
#define KESTOVAN_REQUIRE_PEER(missing)   \
  do {                                   \
    if (auto kestovan_why = (missing)) { \
      if (::kestovan::harness::InCi()) { \
        FAIL() << *kestovan_why;         \
      } else {                           \
        GTEST_SKIP() << *kestovan_why;   \
      }                                  \
    }                                    \
  } while (0)

// Ends the current test when the engine does not answer.
#define KESTOVAN_REQUIRE_ENGINE() KESTOVAN_REQUIRE_PEER(::kestovan::harness::EngineMissing())

// Declares `var` (a RegistryAccess) or ends the test like KESTOVAN_REQUIRE_ENGINE.
#define KESTOVAN_REQUIRE_REGISTRY(var) KESTOVAN_REQUIRE_SERVICE_(var, Registry)

// Declares `var` (an ObjectStoreAccess) or ends the test like KESTOVAN_REQUIRE_ENGINE.
#define KESTOVAN_REQUIRE_OBJECT_STORE(var) KESTOVAN_REQUIRE_SERVICE_(var, ObjectStore)

#define KESTOVAN_REQUIRE_SERVICE_(var, lookup)        \
  auto var##_result = ::kestovan::harness::lookup();  \
  if (!var##_result) {                                \
    if (::kestovan::harness::InCi()) {                \
      FAIL() << var##_result.error().message();       \
    } else {                                          \
      GTEST_SKIP() << var##_result.error().message(); \
    }                                                 \
  }                                                   \
  const auto& var = *var##_result
