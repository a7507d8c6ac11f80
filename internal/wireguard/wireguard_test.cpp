/*
 * Drives Client::Run against scratch directories in which recording scripts stand in for the
 * reload, clean and hosts commands, then compares file text, file modes and the ordered call list.
 * Files left by one run are the input of the next, since a reload depends on whether the content
 * changed. The client object matters too: reusing it keeps the reloads it owes, while a new one
 * starts with none. The last two tests check the key and uuid rules and the settings read from the
 * environment without running a client.
 */
#include "internal/wireguard/wireguard.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "internal/wireguard/peers.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/wireguard/wireguard_test_fixture.hpp"

namespace kestovan::wireguard::testing {
namespace {

// The mask drops the file type bits, so a regular file whose st_mode is 0100600 gives 0600.
mode_t ModeOf(const std::filesystem::path& path) {
  // The result of stat is not checked; zeroed first, a missing file reads as mode 0 and fails the
  // comparison with 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// All five instances appear here, although the load balancer test expects only four of them as
// peers: a host entry needs a private address, not a key. The entries come out of a std::map, so
// they are in key order whatever the order of the topology.
const std::string kHostsOfInstances =
    "\n10.10.1.1 10.10.1.1.aaaa0001-0000-4000-8000-000000000001\n"
    "\n10.10.1.2 10.10.1.2.bbbb0002-0000-4000-8000-000000000002\n"
    "\n10.10.1.3 10.10.1.3.cccc0003-0000-4000-8000-000000000003\n"
    "\n10.10.1.4 10.10.1.4.dddd0004-0000-4000-8000-000000000004\n"
    "\n10.10.1.5 10.10.1.5.eeee0005-0000-4000-8000-000000000005\n";
const std::string kHostOfLb = "\n10.10.9.1 10.10.9.1.ffff0006-0000-4000-8000-000000000006\n";

const std::string kGateway = "[Interface]\nPrivateKey = " + Key('p') +
                             "\nTable = off\nMTU = 1420\n"
                             "\n[Peer]\nPublicKey = " +
                             Key('l') +
                             "\nAllowedIPs = 10.10.9.1/32, 10.10.0.0/16\nPersistentKeepalive = 5\n"
                             "Endpoint = 198.51.100.1:51820\n";

TEST_F(WireguardTest, InstancePeersAreTheOtherInstancesOfItsProviderAndEachLoadBalancerAGateway) {
  ASSERT_TRUE(MakeClient().Run("instance", SampleTopology()));
  // Of the five instances only bbbb0002 and cccc0003 are expected as peers. The second has an IPv6
  // endpoint, which needs brackets so that the port can be told from the address.
  EXPECT_EQ(Slurp(wireguard_dir() / "wg0.conf"),
            "[Interface]\nPrivateKey = " + Key('p') +
                "\nListenPort = 51820\nTable = off\nMTU = 1420\n"
                "\n# instance - bbbb0002-0000-4000-8000-000000000002\n[Peer]\nPublicKey = " +
                Key('b') +
                "\nAllowedIPs = 10.10.1.2/32\nPersistentKeepalive = 5\n"
                "Endpoint = 203.0.113.2:51820\n"
                "\n# instance - cccc0003-0000-4000-8000-000000000003\n[Peer]\nPublicKey = " +
                Key('c') +
                "\nAllowedIPs = 10.10.1.3/32\nPersistentKeepalive = 5\n"
                "Endpoint = [2001:db8::3]:51820\n");
  EXPECT_EQ(Slurp(wireguard_dir() / "wg.10.10.9.1.conf"), kGateway);
  EXPECT_EQ(WireguardFiles(), "wg.10.10.9.1.conf wg0.conf");
  EXPECT_EQ(Slurp(hosts_file()), kHostsOfInstances + kHostOfLb + "\n");
  // The order is that of Run: wg0, then each gateway, then one clean call naming the gateways,
  // then hosts. The hosts command gets no argument, so its recorded line ends right after the
  // space.
  EXPECT_EQ(Calls(), "reload wg0\nreload wg.10.10.9.1\nclean wg.10.10.9.1\nhostsreload \n");
  EXPECT_EQ(ModeOf(wireguard_dir() / "wg0.conf"), 0600u);
  EXPECT_EQ(ModeOf(wireguard_dir() / "wg.10.10.9.1.conf"), 0600u);

  // Unchanged: nothing is rewritten or reloaded, but the clean command still runs.
  ClearCalls();
  // A new client owes no reload, so the missing reload calls show that the content comparison
  // alone held them back.
  ASSERT_TRUE(MakeClient().Run("instance", SampleTopology()));
  EXPECT_EQ(Calls(), "clean wg.10.10.9.1\n");
}

// The lb role writes no gateway files, so no clean call is expected either. Its peers carry
// neither an endpoint nor a keepalive line, unlike the peers on an instance.
TEST_F(WireguardTest, LoadBalancerPeersAreAllInstancesWithAKeyAndEveryServer) {
  ASSERT_TRUE(MakeClient().Run("lb", SampleTopology()));
  std::string want =
      "[Interface]\nPrivateKey = " + Key('p') + "\nListenPort = 51820\nTable = off\nMTU = 1420\n";
  const std::pair<const char*, char> instances[] = {
      {"1.1 aaaa0001-0000-4000-8000-000000000001", 'a'},
      {"1.2 bbbb0002-0000-4000-8000-000000000002", 'b'},
      {"1.3 cccc0003-0000-4000-8000-000000000003", 'c'},
      {"1.4 dddd0004-0000-4000-8000-000000000004", 'd'},
  };
  for (const auto& [address_and_uuid, key] : instances) {
    const std::string text = address_and_uuid;
    want += "\n# instance - " + text.substr(4) + "\n[Peer]\nPublicKey = " + Key(key) +
            "\nAllowedIPs = 10.10." + text.substr(0, 3) + "/32\n";
  }
  // Servers follow all instances because Wg0Peers appends them in a second loop. No uuid follows
  // the dash, but the space before the line end is part of the expected text.
  want += "\n# server - \n[Peer]\nPublicKey = " + Key('s') + "\nAllowedIPs = 10.10.0.1/32\n";
  EXPECT_EQ(Slurp(wireguard_dir() / "wg0.conf"), want);
  EXPECT_EQ(WireguardFiles(), "wg0.conf");
  EXPECT_EQ(Slurp(hosts_file()), kHostsOfInstances + "\n");
  EXPECT_EQ(Calls(), "reload wg0\nhostsreload \n");
}

TEST_F(WireguardTest, RoleCases) {
  struct Case {
    const char* name;
    const char* role;
    bool provider_set;
    std::string files;
    std::string calls;
  };
  // Both cases end with an empty peer list, for different reasons: Wg0Peers has no rule for a
  // server, and on an instance an empty PROVIDER_UUID matches nobody. WriteWg0 then returns before
  // touching the file, while gateways and hosts go on as usual.
  const Case cases[] = {
      {"server: never wg0, a gateway and clean", "server", true, "wg.10.10.9.1.conf",
       "reload wg.10.10.9.1\nclean wg.10.10.9.1\nhostsreload \n"},
      {"instance without provider: no wg0", "instance", false, "wg.10.10.9.1.conf",
       "reload wg.10.10.9.1\nclean wg.10.10.9.1\nhostsreload \n"},
  };
  for (const auto& c : cases) {
    // Each case needs empty places: a file left by the previous one would compare as unchanged,
    // and its reload would be missing from the calls.
    std::filesystem::remove_all(wireguard_dir());
    std::filesystem::create_directories(wireguard_dir());
    std::filesystem::remove(hosts_file());
    ClearCalls();
    c.provider_set ? setenv("PROVIDER_UUID", kProvider, 1) : unsetenv("PROVIDER_UUID");
    ASSERT_TRUE(MakeClient().Run(c.role, SampleTopology())) << c.name;
    EXPECT_EQ(WireguardFiles(), c.files) << c.name;
    EXPECT_EQ(Calls(), c.calls) << c.name;
    EXPECT_EQ(Slurp(hosts_file()), kHostsOfInstances + kHostOfLb + "\n") << c.name;
  }
}

TEST_F(WireguardTest, ABadRoleFailsAndTheIgnoreSwitchDoesNothing) {
  auto bad = MakeClient().Run("gateway", SampleTopology());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Bad role value: expected one of 'server', 'lb', 'instance' - got 'gateway'");

  // The switch is tested before the role and before any file is written. Nothing is cleared after
  // the bad role's run, so the checks below also show that it left no files and made no calls.
  setenv("IGNORE_WIREGUARD", "1", 1);
  test_support::LogCapture log;
  ASSERT_TRUE(MakeClient().Run("instance", SampleTopology()));
  EXPECT_TRUE(log.Contains("[Wireguard] Ignoring wireguard run command"));
  EXPECT_EQ(WireguardFiles(), "");
  EXPECT_FALSE(std::filesystem::exists(hosts_file()));
  EXPECT_FALSE(std::filesystem::exists(calls_file()));
}

TEST_F(WireguardTest, WithoutPrivateAddressesAnExistingHostsFileStaysUntouched) {
  std::ofstream(hosts_file()) << "kept\n";
  openapi::GetTopologyResponse topology;
  // The empty fourth argument is the private address. A server takes no wg0 peers and there is no
  // load balancer, so no host entry arises and WriteHosts returns before it compiles the template.
  topology.Instances = {Instance(kPeerB, kProvider, "203.0.113.2", "", Key('b'))};
  ASSERT_TRUE(MakeClient().Run("server", topology));
  EXPECT_EQ(Slurp(hosts_file()), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(calls_file()));
}

TEST_F(WireguardTest, Wg0AndHostsCommandFailuresEndTheRunGatewayFailuresAreLogged) {
  FailCommand("reload");
  // The wg0 file is written before its reload fails, and the error ends the run there, before the
  // gateways and the hosts file.
  auto failed = MakeClient().Run("instance", SampleTopology());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error with command " + (dir_ / "reload").string() +
                                          ". Error exit status 3 - Stderr boom\n");

  // wg0 is written now, so this run only reloads the gateway, which fails and is logged.
  std::filesystem::remove(wireguard_dir() / "wg.10.10.9.1.conf");
  test_support::LogCapture log;
  FailCommand("hostsreload");
  std::filesystem::remove(hosts_file());
  // This has to be a new client: the first one would still owe the wg0 reload, fail on it again
  // and never reach the gateway.
  auto hosts_failed = MakeClient().Run("instance", SampleTopology());
  EXPECT_TRUE(log.Contains("[Wireguard] Error with command " + (dir_ / "reload").string() +
                           ". Error exit status 3 - Stderr boom"))
      << log.Joined();
  // The list spans both runs, yet holds only the clean call: a command broken by FailCommand
  // leaves no entry. The clean command runs even though the gateway's reload failed.
  EXPECT_EQ(Calls(), "clean wg.10.10.9.1\n");
  ASSERT_FALSE(hosts_failed);
  EXPECT_EQ(hosts_failed.error().message(), "error with command " +
                                                (dir_ / "hostsreload").string() +
                                                ". Error exit status 3 - Stderr boom\n");
}

// A reload that failed once is owed: the next run with the same topology (so the same files)
// takes it again, and once it succeeded nothing more is owed. A new client, as after a restart
// of the worker, owes nothing.
TEST_F(WireguardTest, AFailedReloadIsTakenAgainAtTheNextUnchangedRun) {
  struct Case {
    const char* what;
    const char* role;
    const char* command;  // the one that fails once
    bool firstRunFails;
    std::string first;      // the calls of the run that fails
    std::string retaken;    // of the next run with the same topology, same client
    std::string restarted;  // of that run with a new client instead
    std::string steady;     // of any later run
  };
  const std::string gateway = "reload wg.10.10.9.1\n";
  const std::string clean = "clean wg.10.10.9.1\n";
  // In the wg0 case the first run stops at the failed reload, so the second finds the gateway and
  // hosts files still to be made and reloads them whichever client it uses; only the same client
  // repeats "reload wg0". A gateway failure does not stop its run, so there the hosts file is
  // already done. The lb role has no gateways to clean, hence its empty steady list.
  const Case cases[] = {
      {"wg0", "instance", "reload", true, "reload wg0 failed\n",
       "reload wg0\n" + gateway + clean + "hostsreload \n", gateway + clean + "hostsreload \n",
       clean},
      {"a gateway", "server", "reload", false,
       "reload wg.10.10.9.1 failed\n" + clean + "hostsreload \n", gateway + clean, clean, clean},
      {"the hosts file", "lb", "hostsreload", true, "reload wg0\nhostsreload  failed\n",
       "hostsreload \n", "", ""},
  };
  for (const Case& c : cases) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (restart ? ", restarted" : ""));
      std::filesystem::remove_all(wireguard_dir());
      std::filesystem::create_directories(wireguard_dir());
      std::filesystem::remove(hosts_file());
      ClearCalls();
      // Armed anew for each pass, because the first run uses the failure up.
      FailCommandOnce(c.command);
      Client client = MakeClient();
      EXPECT_EQ(client.Run(c.role, SampleTopology()).has_value(), !c.firstRunFails);
      EXPECT_EQ(Calls(), c.first);

      ClearCalls();
      Client restarted = MakeClient();
      // The files of the first run stay in place, so the two clients differ only in what they owe.
      Client& next = restart ? restarted : client;
      ASSERT_TRUE(next.Run(c.role, SampleTopology()));
      EXPECT_EQ(Calls(), restart ? c.restarted : c.retaken);
      ClearCalls();
      // The third run shows that a reload which succeeded is no longer owed.
      ASSERT_TRUE(next.Run(c.role, SampleTopology()));
      EXPECT_EQ(Calls(), c.steady);
    }
  }
}

TEST_F(WireguardTest, AnExistingFileOfAnotherModeIsMadeOwnerOnly) {
  // The old text differs from the compiled one, so the file is rewritten; the test then checks
  // that the new file does not keep mode 0644.
  std::ofstream(wireguard_dir() / "wg0.conf") << "old";
  ::chmod((wireguard_dir() / "wg0.conf").c_str(), 0644);
  ASSERT_TRUE(MakeClient().Run("lb", SampleTopology()));
  EXPECT_EQ(ModeOf(wireguard_dir() / "wg0.conf"), 0600u);
}

// Values that would add a line (a PostUp command run as root), climb out of the directory or
// break an endpoint never reach a file.
TEST_F(WireguardTest, HostileTopologyValuesNeverReachAFile) {
  const std::string injected = "\nPostUp = touch /tmp/kestovan-wg-pwned";
  openapi::GetTopologyResponse topology;
  auto good = Instance(kPeerB, kProvider, "203.0.113.2", "10.10.1.2", Key('b'));
  // Copies the good instance and changes one field, so an entry can be refused only for that
  // value. Key and uuid stay those of the good peer unless they are the field changed.
  auto with = [&](auto change) {
    auto instance = good;
    change(instance);
    return instance;
  };
  using I = openapi::GetTopologyResponseInstance;
  // Two of the bad keys have the right length: 40 characters plus "\nPo=" make 44, and 31 bytes
  // also encode to 44 characters. Only a check of the characters and of the decoded size tells
  // them from a real key.
  topology.Instances = {
      good,
      with([&](I& i) { i.WireguardPublicKey = Key('x') + injected; }),
      with([&](I& i) { i.WireguardPublicKey = Key('x').substr(0, 40) + "\nPo="; }),
      with([&](I& i) { i.WireguardPublicKey = base64::EncodeStd(std::string(31, 'x')); }),
      with([&](I& i) { i.PrivateIp = "10.10.1.7" + injected; }),
      with([&](I& i) { i.PrivateIp = "10.10.1.7/../../x"; }),
      with([&](I& i) { i.PublicIp = "203.0.113.7:1" + injected; }),
      with([&](I& i) { i.PublicIp = "$(id)"; }),
      with([&](I& i) { i.InstanceUuid = std::string(kPeerB) + injected; }),
      with([&](I& i) { i.InstanceUuid = "../etc"; }),
      with([&](I& i) { i.InstanceUuid = "b\"'\\"; }),
  };
  openapi::GetTopologyResponseLoadBalancerInstance lb;
  lb.InstanceUuid = kLb;
  lb.PublicIp = "198.51.100.1";
  lb.WireguardPublicKey = Key('l');
  // These addresses would become part of a file name, "wg." plus the address, so each must be
  // refused before the path is built. The key is valid, which takes every entry past the empty-key
  // test.
  for (const std::string& private_ip :
       std::vector<std::string>{"../../evil", "10.10.9.1" + injected, ""}) {
    lb.PrivateIp = private_ip;
    topology.LoadBalancerInstances.push_back(lb);
  }
  openapi::GetTopologyResponseServer server;
  server.PrivateIp = "10.10.0.1";
  server.WireguardPublicKey = "'" + Key('s') + injected;
  topology.ServerInstances = {server};

  // A load balancer's file names no public address: the two entries with a bad one stay.
  for (const auto& [role, peers] : {std::pair{"instance", 1}, std::pair{"lb", 3}}) {
    test_support::LogCapture log;
    ASSERT_TRUE(MakeClient().Run(role, topology)) << role;
    const std::string wg0 = Slurp(wireguard_dir() / "wg0.conf");
    for (const char* hostile : {"PostUp", "$(id)", "..", "evil", "'", "\"", "\\"}) {
      EXPECT_EQ(wg0.find(hostile), std::string::npos) << hostile << " in\n" << wg0;
    }
    size_t sections = 0;
    // Every accepted peer has the good key, so counting its sections counts the peers; at + 1
    // moves the search past the match just found.
    for (size_t at = wg0.find("[Peer]\nPublicKey = " + Key('b')); at != std::string::npos;
         at = wg0.find("[Peer]\nPublicKey = " + Key('b'), at + 1)) {
      ++sections;
    }
    EXPECT_EQ(sections, static_cast<size_t>(peers)) << role << "\n" << wg0;
    // The first peer section of any kind must be the good key's, so no refused peer stands ahead
    // of it.
    EXPECT_EQ(wg0.find("[Peer]"), wg0.find("[Peer]\nPublicKey = " + Key('b'))) << wg0;
    EXPECT_EQ(WireguardFiles(), "wg0.conf") << role;
    const std::string hosts = Slurp(hosts_file());
    // Instances with a bad key or public address still have a valid private address and uuid, but
    // they repeat the good instance's entry and the map keeps one.
    EXPECT_EQ(hosts, "\n10.10.1.2 10.10.1.2.bbbb0002-0000-4000-8000-000000000002\n\n") << hosts;
    // A lower bound, since one instance can be refused both as a peer and as a host entry, and the
    // count differs by role.
    EXPECT_GE(log.CountContaining("[Wireguard] Ignoring "), 8u) << log.Joined();
  }
  // The iterator does not descend, so a file that climbed out of the WireGuard directory into this
  // one would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 6)
      << "only the two file places, the scripts and the calls";
  EXPECT_FALSE(std::filesystem::exists("/tmp/kestovan-wg-pwned"));
}

TEST(WireguardValuesTest, KeysAndUuids) {
  EXPECT_TRUE(IsWireguardKey(Key('a')));
  EXPECT_FALSE(IsWireguardKey(Key('a').substr(1) + "="));  // 33 bytes' worth is not 32
  // 33 bytes encode to 44 characters, as 32 do, but without padding, so a length check alone would
  // accept this.
  EXPECT_FALSE(IsWireguardKey(base64::EncodeStd(std::string(33, 'a'))));
  EXPECT_FALSE(IsWireguardKey(""));
  // Only the characters are checked, in either case, not the usual grouping of a uuid.
  EXPECT_TRUE(IsUuid("0a1B-ff"));
  EXPECT_FALSE(IsUuid(""));
  EXPECT_FALSE(IsUuid("g"));
  EXPECT_FALSE(IsUuid("a a"));
}

TEST(WireguardSettingsTest, FromTheEnvironment) {
  setenv("WIREGUARD_MTU", "1380", 1);
  setenv("WIREGUARD_RELOAD_PATH", "/opt/reload", 1);
  unsetenv("WIREGUARD_CLEAN_PATH");
  setenv("WIREGUARD_PUBLIC_KEY", "pub", 1);
  setenv("WIREGUARD_SUBNET", "10.0.0.0/8", 1);
  setenv("HOSTFILE_RELOAD_PATH", "/opt/hosts", 1);
  const Settings settings = LoadSettings();
  // LoadSettings reads no variable for the port, so the default of the struct remains; a float
  // holds 51820 exactly.
  EXPECT_EQ(settings.WireguardListenPort, 51820.0f);
  EXPECT_EQ(settings.WireguardMTU, "1380");
  EXPECT_EQ(settings.WireguardReloadCmd, "/opt/reload");
  EXPECT_EQ(settings.WireguardCleanCmd, "");
  EXPECT_EQ(settings.WireguardSubnet, "10.0.0.0/8");
  EXPECT_EQ(settings.HostfileReloadCmd, "/opt/hosts");
  EXPECT_EQ(NewWireguardClient(settings).GetPublicKey(), "pub");
}

}  // namespace
}  // namespace kestovan::wireguard::testing
