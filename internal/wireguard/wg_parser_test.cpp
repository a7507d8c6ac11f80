// The rendered files as WireGuard itself reads them: wg-quick strip, then wg setconf on a
// userspace interface in a network namespace of the test's own.
#include <gtest/gtest.h>

#include "internal/wireguard/wireguard.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/host_peers/wireguard_peer.hpp"
#include "tests/support/wireguard/wireguard_test_fixture.hpp"

namespace kestovan::wireguard::testing {
namespace {

// Loads three generated files into one device in turn and reads the configuration back after each,
// so the expectations rest on what WireGuard accepted and not on the file text. Each load replaces
// the previous configuration, which is why ShowConf has to be called again before the next checks.
TEST_F(WireguardTest, EveryRenderedInterfaceFileLoadsIntoARealInterface) {
  KESTOVAN_REQUIRE_PEER(host_peers::RootMissing("a network namespace with a WireGuard device"));
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("wireguard-go", "wireguard-go"));
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("wg-quick", "wireguard-tools"));
  auto device = host_peers::WireguardDevice::Start();
  ASSERT_TRUE(device) << device.error().message();

  ASSERT_TRUE(MakeClient().Run("instance", SampleTopology()));
  ASSERT_TRUE((*device)->SetConf((wireguard_dir() / "wg0.conf").string()));
  auto loaded = (*device)->ShowConf();
  // The brackets come from the peer's EndpointHost. The port is a float in Peer and has to be
  // written as a plain integer to be parsed.
  EXPECT_NE(loaded.out.find("Endpoint = [2001:db8::3]:51820"), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("PublicKey = " + Key('b')), std::string::npos) << loaded.out;

  auto gateway = (*device)->SetConf((wireguard_dir() / "wg.10.10.9.1.conf").string());
  ASSERT_TRUE(gateway) << gateway.error().message();
  loaded = (*device)->ShowConf();
  EXPECT_NE(loaded.out.find("AllowedIPs = 10.10.9.1/32, 10.10.0.0/16"), std::string::npos)
      << loaded.out;

  // This role also writes wg0.conf, so the instance's file of that name has to be loaded before
  // this run.
  ASSERT_TRUE(MakeClient().Run("lb", SampleTopology()));
  auto lb = (*device)->SetConf((wireguard_dir() / "wg0.conf").string());
  ASSERT_TRUE(lb) << lb.error().message();
  loaded = (*device)->ShowConf();
  EXPECT_NE(loaded.out.find("PublicKey = " + Key('s')), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("ListenPort = 51820"), std::string::npos) << loaded.out;
}

}  // namespace
}  // namespace kestovan::wireguard::testing
