// tests/support/spire/spire_test_fixture.hpp
//
// Tests only: a workload-identity client against the fake SPIRE server (pages of two entries)
// on a socket in a temporary directory, with its files in that directory and short time knobs;
// a trust bundle for the fake server to serve, and recording stub launch scripts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/spire/spire.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/fake_spire/fake_spire_server.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::spire::testing {

namespace types = ::spire::api::types;

inline constexpr char kDomain[] = "example.org";
inline constexpr char kSidecar[] = "label:io.kestovan.side-task-name:envoy-proxy";

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// An entry as the server holds it: the SPIFFE path, the parent path and docker selectors.
inline types::Entry MakeEntry(const std::string& path, const std::string& parent_path,
                              const std::vector<std::string>& selector_values,
                              const std::string& parent_domain = kDomain) {
  types::Entry entry;
  entry.mutable_spiffe_id()->set_trust_domain(kDomain);
  entry.mutable_spiffe_id()->set_path(path);
  entry.mutable_parent_id()->set_trust_domain(parent_domain);
  entry.mutable_parent_id()->set_path(parent_path);
  for (const auto& value : selector_values) {
    auto* selector = entry.add_selectors();
    selector->set_type("docker");
    selector->set_value(value);
  }
  return entry;
}

inline std::string ServiceSelector(const std::string& uuid) {
  return "label:io.kestovan.service-uuid:" + uuid;
}

// A launch script `dir`/`name` that appends "call <arguments>" to `name`.calls and fails
// ("<name> down" on standard error) while the file `name`.fail exists.
inline std::filesystem::path WriteLaunchScript(const std::filesystem::path& dir,
                                               const std::string& name) {
  const std::filesystem::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\necho \"call $*\" >> '" << path.string() << ".calls'\n"
                      << "[ ! -e '" << path.string() << ".fail' ] || { echo '" << name
                      << " down' >&2; exit 1; }\n";
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  return path;
}

// Has `server` serve a self-signed certificate made by openssl in `dir` as its bundle. Ends
// the test (skipped, or failed under CI) without openssl.
inline void ServeSelfSignedBundle(fake_spire::FakeSpireServer& server,
                                  const std::filesystem::path& dir) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("openssl", "openssl"));
  const std::string base = (dir / "root").string();
  auto made = harness::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                   base + ".key", "-outform", "DER", "-out", base + ".der", "-days",
                                   "1", "-subj", "/CN=root"});
  ASSERT_EQ(made.status, 0) << made.err;
  server.SetBundle({Slurp(base + ".der")});
}

class SpireTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("FORCE_INSTANCE_PRIVATE_HOST"); }

  Client& client() {
    if (client_ == nullptr) {
      Settings settings;
      settings.SpireTrustDomain = kDomain;
      settings.SpireServerAddress = server_.target();
      settings.SpireAgentLaunchScript = (dir_ / "agent").string();
      settings.SpireServerLaunchScript = (dir_ / "server").string();
      Options options;
      options.ServerInfoFile = (dir_ / "spire-server-info.yml").string();
      options.TrustBundleFile = (dir_ / "trust-bundle.pem").string();
      options.CallTimeout = call_timeout_;
      options.SyncInterval = std::chrono::milliseconds(50);
      client_ = std::make_unique<Client>(settings, options);
    }
    return *client_;
  }

  test_support::TempDir dir_{"kestovan-spire"};
  fake_spire::FakeSpireServer server_{(dir_ / "api.sock").string(), 2};
  std::chrono::milliseconds call_timeout_ = std::chrono::seconds(10);
  std::unique_ptr<Client> client_;
};

}  // namespace kestovan::spire::testing
