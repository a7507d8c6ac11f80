// tests/support/wireguard/wireguard_test_fixture.hpp
//
// Tests only: a WireGuard client writing into a temporary directory, with recording host
// scripts in place of the reload, clean and hosts-reload commands (each appends "<name> <args>"
// to a calls file, and fails with "boom" on standard error while a file "fail-<name>" exists;
// after FailCommandOnce the next run fails, appending "<name> <args> failed", and the later ones
// succeed), and a sample topology: this host and four other instances, one load balancer with a
// key and one without, one server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/base64.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/wireguard/wireguard.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::wireguard::testing {

// SetUp makes kSelf the identity of this host; the other ids name the peers and load balancers of
// SampleTopology, so a test can tell from an id which case it looks at.
inline constexpr char kSelf[] = "aaaa0001-0000-4000-8000-000000000001";
inline constexpr char kPeerB[] = "bbbb0002-0000-4000-8000-000000000002";
inline constexpr char kPeerC[] = "cccc0003-0000-4000-8000-000000000003";
inline constexpr char kOtherProvider[] = "dddd0004-0000-4000-8000-000000000004";
inline constexpr char kNoKey[] = "eeee0005-0000-4000-8000-000000000005";
inline constexpr char kLb[] = "ffff0006-0000-4000-8000-000000000006";
inline constexpr char kLbNoKey[] = "ffff0007-0000-4000-8000-000000000007";
inline constexpr char kProvider[] = "provider-1";

// A valid key: the base64 of 32 bytes `c`.
inline std::string Key(char c) { return base64::EncodeStd(std::string(32, c)); }

// A file that cannot be opened gives an empty string, not an error. Calls relies on this, since
// the calls file does not exist until a script has first recorded a run.
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline openapi::GetTopologyResponseInstance Instance(std::string uuid, std::string provider,
                                                     std::string public_ip, std::string private_ip,
                                                     std::string key) {
  openapi::GetTopologyResponseInstance instance;
  instance.InstanceUuid = std::move(uuid);
  instance.InstancePoolUuid = "pool-1";
  instance.ProviderUuid = std::move(provider);
  instance.PublicIp = std::move(public_ip);
  instance.PrivateIp = std::move(private_ip);
  instance.WireguardPublicKey = std::move(key);
  return instance;
}

inline openapi::GetTopologyResponse SampleTopology() {
  openapi::GetTopologyResponse topology;
  topology.Instances = {
      Instance(kSelf, kProvider, "203.0.113.1", "10.10.1.1", Key('a')),
      Instance(kPeerB, kProvider, "203.0.113.2", "10.10.1.2", Key('b')),
      Instance(kPeerC, kProvider, "2001:db8::3", "10.10.1.3", Key('c')),
      Instance(kOtherProvider, "provider-2", "203.0.113.4", "10.10.1.4", Key('d')),
      Instance(kNoKey, kProvider, "203.0.113.5", "10.10.1.5", ""),
  };
  openapi::GetTopologyResponseLoadBalancerInstance lb;
  lb.InstanceUuid = kLb;
  lb.PublicIp = "198.51.100.1";
  lb.PrivateIp = "10.10.9.1";
  lb.WireguardPublicKey = Key('l');
  // Copied from the first load balancer, so the public address stays the same and only the id,
  // private address and key differ.
  openapi::GetTopologyResponseLoadBalancerInstance lb_without_key = lb;
  lb_without_key.InstanceUuid = kLbNoKey;
  lb_without_key.PrivateIp = "10.10.9.2";
  lb_without_key.WireguardPublicKey = "";
  topology.LoadBalancerInstances = {lb, lb_without_key};
  openapi::GetTopologyResponseServer server;
  server.EnvironmentGroupUuid = "group-1";
  server.PrivateIp = "10.10.0.1";
  server.WireguardPublicKey = Key('s');
  topology.ServerInstances = {server};
  return topology;
}

// Each test gets its own fixture object and so its own directory, scripts, markers and calls file.
// The identity and the environment variables belong to the whole process, which is why SetUp sets
// them anew every time.
class WireguardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orchestrator::SetInstanceUuid(kSelf);
    setenv("PROVIDER_UUID", kProvider, 1);
    unsetenv("IGNORE_WIREGUARD");
    std::filesystem::create_directories(wireguard_dir());
    for (const char* name : {"reload", "clean", "hostsreload"}) {
      const std::string script = (dir_ / name).string();
      const std::string calls = "'" + calls_file().string() + "'";
      // The paths are put in single quotes for the shell. The marker names are built exactly as
      // FailCommand and FailCommandOnce build them, for example fail-reload and fail-once-reload,
      // so both sides have to change together.
      const std::string always = "'" + (dir_ / "fail-").string() + name + "'";
      const std::string once = "'" + (dir_ / "fail-once-").string() + name + "'";
      // The lasting failure is tested first and exits without recording a call or using up a once
      // marker. With only fail-once-reload present, running "reload x" removes the marker, records
      // "reload x failed" and exits with 3; the next "reload x" records "reload x" and succeeds.
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before it is made executable and run.
      std::ofstream(script) << "#!/bin/sh\n"
                            << "[ -e " << always << " ] && { echo boom >&2; exit 3; }\n"
                            << "[ -e " << once << " ] && { rm " << once << "; echo \"" << name
                            << " $* failed\" >> " << calls << "; echo boom >&2; exit 3; }\n"
                            << "echo \"" << name << " $*\" >> " << calls << "\n";
      ::chmod(script.c_str(), 0755);
    }
  }

  Settings TestSettings() const {
    Settings settings;
    settings.WireguardMTU = "1420";
    settings.WireguardReloadCmd = (dir_ / "reload").string();
    settings.WireguardCleanCmd = (dir_ / "clean").string();
    settings.WireguardPrivateKey = Key('p');
    settings.WireguardPublicKey = Key('q');
    settings.WireguardSubnet = "10.10.0.0/16";
    settings.HostfileReloadCmd = (dir_ / "hostsreload").string();
    return settings;
  }
  // Every client made in one test works on the same directory and hosts file, so a second one
  // starts from what the first one wrote.
  Client MakeClient() const {
    return Client(TestSettings(), Paths{wireguard_dir().string(), hosts_file().string()});
  }

  std::filesystem::path wireguard_dir() const { return dir_ / "wireguard"; }
  std::filesystem::path hosts_file() const { return dir_ / "hosts"; }
  std::filesystem::path calls_file() const { return dir_ / "calls"; }
  std::string Calls() const { return Slurp(calls_file()); }
  // Removing a file that does not exist is no error, so this may be called before any script has
  // run.
  void ClearCalls() const { std::filesystem::remove(calls_file()); }
  // Opening the stream is enough to create the empty marker, since the scripts test only that it
  // exists.
  void FailCommand(const std::string& name) const { std::ofstream(dir_ / ("fail-" + name)); }
  void FailCommandOnce(const std::string& name) const {
    std::ofstream(dir_ / ("fail-once-" + name));
  }
  // The names of the files in the WireGuard directory, in sorted order, joined by blanks.
  std::string WireguardFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(wireguard_dir())) {
      names.push_back(entry.path().filename().string());
    }
    // The directory iterator gives entries in no specified order, so without the sort a comparison
    // with a fixed string could fail at random. Files "b" and "a" give "a b", and an empty
    // directory gives an empty string.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }

  test_support::TempDir dir_{"kestovan-wg"};
};

}  // namespace kestovan::wireguard::testing
