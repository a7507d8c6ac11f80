/*
 * Checks the Incus client at three levels. The value builders run on fixed inputs without a
 * daemon; the fixture tests drive a Client against a real test daemon, with images served by the
 * test itself; the connection tests use a scripted HTTP server on a unix socket for answers of the
 * wrong shape. The fixture holds one connection and one settings object, from which each test
 * makes its clients. Results are mostly read back by a second route, the daemon's command line
 * tool, so the client isn't checked only against itself.
 */
#include "internal/incus/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/incus/rest_connection.hpp"
#include "tests/support/lxd/lxd_peer.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"
#include "tests/support/unix_http/unix_http_server.hpp"

namespace kestovan::incus {
namespace {

using namespace std::chrono_literals;
using Service = Client::Service;

// Sets just the two fields EgressDevices reads.
openapi::ListServicesResponseServiceLink Link(const std::string& protocol, int32_t port) {
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceProtocol = protocol;
  link.LocalExposedPort = port;
  return link;
}

// Sets just the two fields IngressRules reads.
openapi::ServicePortSchema Port(const std::string& protocol, int32_t port) {
  openapi::ServicePortSchema schema;
  schema.Protocol = protocol;
  schema.ServicePort = port;
  return schema;
}

// Lists a foreign replica ahead of the wanted one, so code that took the first entry would show
// "elsewhere" as the instance uuid.
Service MicrovmService(const std::string& image, const std::string& containerId) {
  Service service;
  service.ServiceUuid = "5e6f7a8b-0000-4000-8000-000000000001";
  service.ServiceId = "web";
  service.EnvironmentUuid = "1a2b3c4d-0000-4000-8000-000000000002";
  service.ServiceConfiguration.Microvm.Image = image;
  openapi::ListServiceResponseReplica other, replica;
  other.ContainerId = "another-replica";
  other.InstanceUuid = "elsewhere";
  replica.ContainerId = containerId;
  replica.InstanceUuid = "9c8d7e6f-0000-4000-8000-000000000003";
  replica.InstancePoolUuid = "pool-1";
  service.Replicas = {other, replica};
  return service;
}

TEST(IncusConfigTest, InstanceConfigurationAndLimits) {
  struct Case {
    float cpu, memory;
    // An empty optional means the key must be absent, which differs from a key with an empty
    // value.
    std::optional<std::string> cpuKey, memoryKey;
  };
  // The first case shows fractions being cut, the second that zero writes no key. In the third the
  // limit is tested before the cut, so 0.5 still writes a key.
  for (const Case& c : {Case{2.7f, 512.9f, "2", "512MiB"}, Case{0, 0, std::nullopt, std::nullopt},
                        Case{0.5f, 0, "0", std::nullopt}}) {
    Service service = MicrovmService("img", "vm-1");
    service.CpuLimit = c.cpu;
    service.MemoryLimitMiB = c.memory;
    ConfigMap config = InstanceConfig(service, "vm-1");
    // Uses find because indexing would insert a missing key and at() would throw.
    auto value = [&](const std::string& key) -> std::optional<std::string> {
      auto it = config.find(key);
      return it == config.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(value("limits.cpu"), c.cpuKey) << c.cpu;
    EXPECT_EQ(value("limits.memory"), c.memoryKey) << c.memory;
    EXPECT_EQ(value("security.privileged"), "true");
    EXPECT_EQ(value("security.syscalls.intercept.setxattr"), "true");
    EXPECT_EQ(value("user.kestovan.managed"), "true");
    EXPECT_EQ(value("user.kestovan.service-uuid"), service.ServiceUuid);
    EXPECT_EQ(value("user.kestovan.resource-id"), "web");
    EXPECT_EQ(value("user.kestovan.main-container-id"), "vm-1");
    // The replica being created, not the first one listed.
    EXPECT_EQ(value("user.kestovan.instance-uuid"), "9c8d7e6f-0000-4000-8000-000000000003");
    EXPECT_EQ(value("user.kestovan.instance-pool-uuid"), "pool-1");
  }
  // A container id that matches no replica is no failure: the keys are still written. at() would
  // throw if this one were missing.
  EXPECT_EQ(
      InstanceConfig(MicrovmService("img", "vm-1"), "not-listed").at("user.kestovan.instance-uuid"),
      "");
}

TEST(IncusConfigTest, EgressDevices) {
  // Holds a device left by an earlier binding and one that binding has nothing to do with.
  DeviceMap before{{"envoy-udp", {{"type", "proxy"}}}, {"root", {{"type", "disk"}}}};
  // Traced: 8080 opens the tcp list, the "http" link is skipped, and 5432 is appended after a
  // comma, giving "8080,5432".
  DeviceMap after =
      EgressDevices(before, {Link("tcp", 8080), Link("http", 80), Link("tcp", 5432)}, "172.18.0.5");
  EXPECT_EQ(after.at("envoy-tcp"), (ConfigMap{{"type", "proxy"},
                                              {"bind", "instance"},
                                              {"listen", "tcp:0.0.0.0:8080,5432"},
                                              {"connect", "tcp:172.18.0.5:8080,5432"}}));
  EXPECT_EQ(after.at("vector"), (ConfigMap{{"type", "proxy"},
                                           {"bind", "instance"},
                                           {"listen", "tcp:127.0.0.2:6000"},
                                           {"connect", "tcp:127.0.0.1:6000"}}));
  // No udp link was passed, so the old device must go, while the disk stays.
  EXPECT_FALSE(after.contains("envoy-udp"));
  EXPECT_TRUE(after.contains("root"));
  // The mirror case: an empty table and a udp link only. A single port has no comma.
  DeviceMap udp = EgressDevices({}, {Link("udp", 53)}, "10.0.0.1");
  EXPECT_EQ(udp.at("envoy-udp").at("listen"), "udp:0.0.0.0:53");
  EXPECT_EQ(udp.at("envoy-udp").at("connect"), "udp:10.0.0.1:53");
  EXPECT_FALSE(udp.contains("envoy-tcp"));
}

TEST(IncusConfigTest, IngressRulesReplaceOnlyTheirPair) {
  // Shares the destination with the pair under test but not the source, so it would be lost if
  // only one end were compared.
  const NetworkACLRule foreign{.Action = "allow",
                               .Source = "10.0.0.9",
                               .Destination = "10.0.0.2",
                               .Protocol = "tcp",
                               .DestinationPort = "22",
                               .State = "enabled"};
  // Belongs to the pair, with a port the new list lacks, so it must vanish and not be merged.
  const NetworkACLRule old{.Action = "allow",
                           .Source = "10.0.0.1",
                           .Destination = "10.0.0.2",
                           .Protocol = "tcp",
                           .DestinationPort = "81",
                           .State = "enabled"};
  auto rules =
      IngressRules({foreign, old}, {Port("tcp", 80), Port("udp", 53)}, "10.0.0.1", "10.0.0.2");
  // One foreign rule kept, one old rule removed, two new ones added at the end.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], foreign);
  EXPECT_EQ(rules[1], (NetworkACLRule{.Action = "allow",
                                      .Source = "10.0.0.1",
                                      .Destination = "10.0.0.2",
                                      .Protocol = "tcp",
                                      .DestinationPort = "80",
                                      .State = "enabled"}));
  EXPECT_EQ(rules[2].Protocol, "udp");
  // Applying the same ports again gives an equal list, order included, since the pair's rules are
  // removed and appended in port order.
  EXPECT_EQ(IngressRules(rules, {Port("tcp", 80), Port("udp", 53)}, "10.0.0.1", "10.0.0.2"), rules);
  // With no ports the pair is only cleared.
  EXPECT_EQ(IngressRules(rules, {}, "10.0.0.1", "10.0.0.2"), std::vector{foreign});
}

TEST(IncusConfigTest, ObjectNamesThatMayStandInAPath) {
  for (const char* good : {"vm-1", "1a2b3c4d-web-0", "full", "2026-12-14-0930", "a.b_c"}) {
    EXPECT_TRUE(ValidObjectName(good)) << good;
  }
  // In a request path "." and ".." can be resolved away, a slash starts another segment, "?" and
  // "#" end the path, and "%2F" decodes to a slash; each could address another object.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "a?b", "a%2Fb", "a#b"}) {
    EXPECT_FALSE(ValidObjectName(bad)) << bad;
  }
}

// A client of the test daemon whose downloads land in a directory of the test.
class IncusLxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because everything after it needs the daemon.
    KESTOVAN_REQUIRE_PEER(lxd_peer::LxdMissing());
    auto connection = RestConnection::Connect(lxd_peer::SocketPath(), 120s);
    // A fatal failure in SetUp keeps googletest from running the test body. The text after << is
    // evaluated only on failure, so error() isn't called on a good result.
    ASSERT_TRUE(connection) << connection.error().message();
    connection_ = std::shared_ptr<IncusCLIInterface>(std::move(*connection));
    settings_.SocketPath = lxd_peer::SocketPath();
    settings_.DownloadDir = downloads_.path().string();
    // Thirty tries with half a second between them allow about 15 seconds for the instance to get
    // its address.
    settings_.AddressAttempts = 30;
    settings_.AddressPause = 500ms;
    auto image = lxd_peer::ServedImage::Make();
    ASSERT_TRUE(image) << image.error().message();
    image_ = std::move(*image);
  }

  // The client gets its own copy of the settings, so a test must change settings_ before calling
  // this.
  Client MakeClient() { return Client(connection_, settings_); }

  // Shows that the temporary file of an import is gone, after success and failure alike.
  bool DownloadDirEmpty() const { return std::filesystem::is_empty(downloads_.path()); }

  // Asks the daemon through its command line tool. A failed query is recorded and yields a null
  // JSON value, so the test goes on to its own checks.
  nlohmann::json Query(const std::string& path) {
    auto answer = lxd_peer::Lxc({"query", path});
    EXPECT_EQ(answer.status, 0) << answer.err;
    return answer.status == 0 ? nlohmann::json::parse(answer.out) : nlohmann::json();
  }

  // Members are destroyed in reverse order: the instances go first, while the image server and the
  // connection still exist, and the download directory goes last.
  test_support::TempDir downloads_;
  Settings settings_;
  std::shared_ptr<IncusCLIInterface> connection_;
  std::unique_ptr<lxd_peer::ServedImage> image_;
  lxd_peer::LxdInstances instances_;
};

// One instance is carried through all its states, so the steps depend on their order: the address
// needs it running, and the final stop comes after the checks of a live state.
TEST_F(IncusLxdTest, LifeOfAMicroVM) {
  Client client = MakeClient();
  const std::string name = instances_.Name("life");
  const std::string twin = instances_.Name("twin");
  Service service = MicrovmService(image_->Url(), name);
  // Not a whole number on purpose: the daemon must show "1" below.
  service.CpuLimit = 1.5f;
  service.MemoryLimitMiB = 128;

  EXPECT_FALSE(client.MicroVMExists(name));
  ASSERT_TRUE(client.CreateMicroVM(service, name)) << "create";
  EXPECT_TRUE(DownloadDirEmpty());
  EXPECT_TRUE(client.MicroVMExists(name));
  // The same image again (a second replica): the daemon's copy is used.
  auto second = client.CreateMicroVM(MicrovmService(image_->Url(), twin), twin);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(client.MicroVMExists(twin));
  // An existing instance is left as it is.
  EXPECT_TRUE(client.CreateMicroVM(MicrovmService("https://127.0.0.1:1/none", name), name));

  // Read after the repeated creation with another image address, so it also shows that the first
  // configuration survived.
  nlohmann::json created = Query("/1.0/instances/" + name);
  EXPECT_EQ(created["status"], "Stopped");
  EXPECT_EQ(created["config"]["limits.cpu"], "1");
  EXPECT_EQ(created["config"]["limits.memory"], "128MiB");
  EXPECT_EQ(created["config"]["user.kestovan.main-container-id"], name);
  // The daemon records here the fingerprint of the image an instance was made from, which ties it
  // to the served file.
  EXPECT_EQ(created["config"]["volatile.base_image"], image_->Fingerprint());

  // Both flags are false, and the answer follows from the status alone: true while stopped, false
  // once it runs.
  EXPECT_EQ(client.NeedsMicroVMRestart(service, name, false, false), true);
  ASSERT_TRUE(client.StartMicroVM(name));
  EXPECT_TRUE(client.IsMicroVMRunning(name));
  EXPECT_EQ(client.NeedsMicroVMRestart(service, name, false, false), false);
  ASSERT_TRUE(client.StartMicroVM(name)) << "a running instance is left alone";

  auto address = client.GetMicroVMIPV4Address(name);
  ASSERT_TRUE(address) << address.error().message();
  // The prefix is that of the test daemon's network, so a loopback or link-local address would not
  // pass.
  EXPECT_TRUE(address->starts_with("10.203.77.")) << *address;
  {
    // With no address left on eth0, every attempt fails and the last one's error is returned.
    ASSERT_EQ(lxd_peer::Lxc({"exec", name, "--", "ip", "addr", "flush", "dev", "eth0"}).status, 0);
    // A changed copy, so the failure expected here takes two short attempts, and the fixture's
    // longer settings stay as they are.
    Settings quick = settings_;
    quick.AddressAttempts = 2;
    quick.AddressPause = 10ms;
    auto none = Client(connection_, quick).GetMicroVMIPV4Address(name);
    ASSERT_FALSE(none);
    // The interface is still listed but has no usable address, which gives this text and not the
    // one for a missing network part.
    EXPECT_EQ(none.error().message(), "IPV4 Address Not Found");
  }

  ASSERT_TRUE(client.BindEgressPorts(name, {Link("tcp", 18080), Link("tcp", 15432)}, "127.0.0.1"));
  nlohmann::json devices = Query("/1.0/instances/" + name)["devices"];
  EXPECT_EQ(devices["envoy-tcp"]["listen"], "tcp:0.0.0.0:18080,15432");
  EXPECT_EQ(devices["envoy-tcp"]["connect"], "tcp:127.0.0.1:18080,15432");
  EXPECT_EQ(devices["vector"]["listen"], "tcp:127.0.0.2:6000");
  EXPECT_FALSE(devices.contains("envoy-udp"));
  // Binds again with a udp link only: the tcp device of the first binding has to disappear.
  ASSERT_TRUE(client.BindEgressPorts(name, {Link("udp", 15353)}, "127.0.0.1"));
  devices = Query("/1.0/instances/" + name)["devices"];
  EXPECT_FALSE(devices.contains("envoy-tcp"));
  EXPECT_EQ(devices["envoy-udp"]["listen"], "udp:0.0.0.0:15353");

  // Snapshots: replaced under the same name, expiry kept, deleted once.
  const auto expiry = std::chrono::system_clock::now() + 48h;
  ASSERT_TRUE(client.CreateInstanceSnapshot(name, "full", std::nullopt));
  ASSERT_TRUE(client.CreateInstanceSnapshot(name, "2026-12-14-0930", expiry));
  // The same name a second time succeeds only because the existing snapshot is deleted first.
  ASSERT_TRUE(client.CreateInstanceSnapshot(name, "2026-12-14-0930", expiry));
  EXPECT_TRUE(client.InstanceSnapshotExists(name, "full"));
  nlohmann::json partial = Query("/1.0/instances/" + name + "/snapshots/2026-12-14-0930");
  // Sixteen characters reach from the year to the minute ("2026-12-14T09:30"), so seconds,
  // fractions and the zone's spelling don't count.
  EXPECT_TRUE(partial["expires_at"].get<std::string>().starts_with(
      Time::FromSysTime(expiry).Format().substr(0, 16)))
      << partial["expires_at"];
  // Three creations under two names leave two snapshots.
  EXPECT_EQ(Query("/1.0/instances/" + name + "/snapshots").size(), 2u);
  ASSERT_TRUE(client.DeleteInstanceSnapshot(name, "2026-12-14-0930"));
  ASSERT_TRUE(client.DeleteInstanceSnapshot(name, "2026-12-14-0930")) << "absent: nothing to do";
  EXPECT_FALSE(client.InstanceSnapshotExists(name, "2026-12-14-0930"));

  // A frozen instance is unfrozen.
  ASSERT_EQ(lxd_peer::Lxc({"pause", name}).status, 0);
  // Paused is not "Running", so the start below isn't skipped and has to choose "unfreeze".
  EXPECT_FALSE(client.IsMicroVMRunning(name));
  ASSERT_TRUE(client.StartMicroVM(name));
  EXPECT_TRUE(client.IsMicroVMRunning(name));

  auto listed = client.GetIncusInstances();
  ASSERT_TRUE(listed);
  // The daemon may hold other instances without this key. The name is compared first, so at() is
  // reached only for the test's own instance and can't throw for a foreign one.
  EXPECT_TRUE(std::ranges::any_of(*listed, [&](const Instance& i) {
    return i.Name == name && i.Config.at("user.kestovan.service-uuid") == service.ServiceUuid;
  }));
  auto state = client.GetIncusInstanceState(name);
  ASSERT_TRUE(state);
  // Checked before the stop, since only a running instance uses memory.
  EXPECT_GT(state->MemoryUsage, 0);

  ASSERT_TRUE(client.StopMicroVM(name));
  EXPECT_EQ(Query("/1.0/instances/" + name)["status"], "Stopped");
  ASSERT_TRUE(client.StopMicroVM(name)) << "a stopped instance is left alone";
}

TEST_F(IncusLxdTest, AStoppedMicroVMHasNoAddress) {
  // Set before the client is made; both attempts are expected to fail, so waiting longer would
  // gain nothing.
  settings_.AddressAttempts = 2;
  settings_.AddressPause = 10ms;
  Client client = MakeClient();
  const std::string name = instances_.Name("noaddr");
  ASSERT_TRUE(client.CreateMicroVM(MicrovmService(image_->Url(), name), name));
  auto address = client.GetMicroVMIPV4Address(name);
  ASSERT_FALSE(address);
  // The instance exists, so the lookup gets past its first check and fails in the retried part,
  // where a stopped instance has no network state.
  EXPECT_EQ(address.error().message(), "InstanceState Not found...");
  // Here the first check fails, before any retry, and the daemon's own "not found" reaches the
  // caller.
  auto missing = client.GetMicroVMIPV4Address(instances_.Name("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
}

TEST_F(IncusLxdTest, ImagesThatCannotBeUsed) {
  Client client = MakeClient();
  // Downloads without trouble, so the refusal must come from the daemon's import.
  const std::string notAnImage = image_->Serve("broken.tar.gz", "not a tarball");
  struct Case {
    std::string image;
    std::string error;  // part of the error text
  };
  // The cases fail at different stages: at the import, at the download, at the scheme check
  // (twice), and at the control character check before any request is made.
  for (const Case& c : {
           Case{notAnImage, ""},
           Case{image_->Serve("x", "") + "-missing", "bad status: 404"},
           Case{"file:///etc/passwd", "only http and https"},
           Case{"ftp://127.0.0.1/image.tar.gz", "only http and https"},
           Case{"http://127.0.0.1/a\nb", "Cannot parse image URL"},
       }) {
    // A name of its own per case, so an instance left by one case could not hide the failure of
    // the next.
    const std::string name = instances_.Name("bad");
    auto created = client.CreateMicroVM(MicrovmService(c.image, name), name);
    ASSERT_FALSE(created) << c.image;
    EXPECT_NE(created.error().message().find(c.error), std::string::npos)
        << created.error().message();
    // Whatever the stage, a failure must leave neither an instance nor a downloaded file.
    EXPECT_FALSE(client.MicroVMExists(name));
    EXPECT_TRUE(DownloadDirEmpty()) << c.image;
  }
  // An alias is looked up on the configured image server.
  settings_.SourceServer = "http://127.0.0.1:1";
  // A new client is needed because the first one keeps the settings it was made with.
  Client aliases = MakeClient();
  const std::string name = instances_.Name("alias");
  // No colon follows a valid scheme here, so the text goes to the daemon as an alias, and the
  // daemon can't reach the server on port 1.
  EXPECT_FALSE(aliases.CreateMicroVM(MicrovmService("busybox/1.35", name), name));
  EXPECT_FALSE(aliases.MicroVMExists(name));
}

// Changes the ACL behind the client's back between its read and its first write.
class RacingAclWriter final : public IncusCLIInterface {
 public:
  // Keeps the real connection for all calls and the action that is run once, at the first ACL
  // write.
  RacingAclWriter(std::shared_ptr<IncusCLIInterface> real, std::function<void()> race)
      : real_(std::move(real)), race_(std::move(race)) {}
  // Counts ACL writes through this object, refused ones included. The rival writes through the
  // real connection and isn't counted.
  int writes = 0;

  // This and the other forwarding methods pass the call on unchanged, so that the timing of the
  // first ACL write is the only difference from the real connection.
  Result<OperationResult> CreateImage(const ImageUpload& u) override {
    return real_->CreateImage(u);
  }
  Result<void> GetImage(const std::string& f) override { return real_->GetImage(f); }
  Result<void> CreateInstance(const InstancesPost& i) override { return real_->CreateInstance(i); }
  Result<void> CreateInstanceSnapshot(const std::string& n, const InstanceSnapshot& s) override {
    return real_->CreateInstanceSnapshot(n, s);
  }
  Result<void> DeleteInstanceSnapshot(const std::string& n, const std::string& s) override {
    return real_->DeleteInstanceSnapshot(n, s);
  }
  Result<std::pair<Instance, std::string>> GetInstance(const std::string& n) override {
    return real_->GetInstance(n);
  }
  Result<InstanceSnapshot> GetInstanceSnapshot(const std::string& n,
                                               const std::string& s) override {
    return real_->GetInstanceSnapshot(n, s);
  }
  Result<InstanceState> GetInstanceState(const std::string& n) override {
    return real_->GetInstanceState(n);
  }
  Result<std::vector<Instance>> GetInstances() override { return real_->GetInstances(); }
  Result<std::pair<NetworkACL, std::string>> GetNetworkACL(const std::string& n) override {
    return real_->GetNetworkACL(n);
  }
  Result<void> UpdateInstance(const std::string& n, const InstancePut& i,
                              const std::string& e) override {
    return real_->UpdateInstance(n, i, e);
  }
  Result<void> UpdateInstanceState(const std::string& n, const InstanceStatePut& s,
                                   const std::string& e) override {
    return real_->UpdateInstanceState(n, s, e);
  }
  Result<void> UpdateNetworkACL(const std::string& n, const NetworkACLPut& a,
                                const std::string& e) override {
    // By now the client has read the rules and the tag but not sent its write, so the rival's
    // change makes that tag stale. The counter goes up before the action runs, so it can't run
    // twice.
    if (writes++ == 0) race_();
    return real_->UpdateNetworkACL(n, a, e);
  }

 private:
  std::shared_ptr<IncusCLIInterface> real_;
  std::function<void()> race_;
};

TEST_F(IncusLxdTest, AclWriteThatMeetsAStaleTagIsDoneAgainOnTheNewRules) {
  // Runs of this test at once (other work trees share the daemon) use other addresses.
  std::random_device random;
  // The last two parts lie in 0 to 249 and 1 to 250, so the address never ends in 0 or 255.
  const std::string dest = fmt::format("198.19.{}.{}", random() % 250, random() % 250 + 1);
  const std::string source = "198.18.0.1";
  const std::string rival = "198.18.0.2";
  auto racer = std::make_shared<RacingAclWriter>(connection_, [&] {
    // Another replica's run writes its own rule first.
    Client other(connection_, settings_);
    // Goes through the real connection, not the racing one. ASSERT_TRUE inside a lambda leaves
    // only the lambda, not the test.
    ASSERT_TRUE(other.UpdateNetworkAcl({Port("tcp", 22)}, rival, dest));
  });
  Client client(racer, settings_);
  // The ACL belongs to the daemon and outlives the test, so the rules of both pairs are taken out
  // by writing empty port lists.
  auto cleanup = [&] {
    (void)Client(connection_, settings_).UpdateNetworkAcl({}, source, dest);
    (void)Client(connection_, settings_).UpdateNetworkAcl({}, rival, dest);
  };
  // Expected course: read the rules, the rival writes, the own write gets 412, read again with the
  // rival's rule included, write both ports.
  auto updated = client.UpdateNetworkAcl({Port("tcp", 80), Port("udp", 53)}, source, dest);
  EXPECT_TRUE(updated) << updated.error().message();
  // A lower bound, because other runs on the same daemon can make further tags stale.
  EXPECT_GE(racer->writes, 2) << "written again after the stale tag";
  auto acl = connection_->GetNetworkACL(kNetworkAcl);
  ASSERT_TRUE(acl);
  // Refers to acl by reference, so after the second fetch below it counts in the new rules.
  auto of = [&](const std::string& from) {
    return std::ranges::count_if(acl->first.Ingress, [&](const NetworkACLRule& r) {
      return r.Source == from && r.Destination == dest;
    });
  };
  // One rule for each of the two ports, even though the write was done more than once.
  EXPECT_EQ(of(source), 2);
  EXPECT_EQ(of(rival), 1) << "the rival's rule survives";
  // An empty port list removes the pair's rules.
  ASSERT_TRUE(Client(connection_, settings_).UpdateNetworkAcl({}, source, dest));
  acl = connection_->GetNetworkACL(kNetworkAcl);
  ASSERT_TRUE(acl);
  EXPECT_EQ(of(source), 0);
  // The source's rules are gone already; this takes out the rival's.
  cleanup();
}

// Brings results of different value types to one type, so that the calls can share a table. A
// success becomes an empty optional.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Answers a real daemon never gives: each is an error of its call, never an exception.
TEST(IncusConnectTest, AnAnswerOfAnotherShapeIsAnErrorOfTheCall) {
  test_support::TempDir dir;
  test_support::UnixHttpServer daemon((dir.path() / "unix.socket").string());
  // Registered before connecting, because Connect fails when the daemon does not answer.
  daemon.Route("/1.0", 200, R"({"type":"sync","metadata":{}})");
  // The five seconds return in the last case as "timeout=5" in the target of the operation wait.
  auto connected = RestConnection::Connect(daemon.socketPath(), 5s);
  ASSERT_TRUE(connected) << connected.error().message();
  // The tests call the connection directly, since decoding the answers is its work and not the
  // Client's.
  RestConnection& connection = **connected;
  const InstanceStatePut start{.Action = "start"};
  struct Case {
    const char* name;
    // A list, because a state change takes two requests: the first answer names an operation, and
    // the second, the wait for it, carries the wrong type.
    std::vector<std::pair<std::string, std::string>> answers;  // target, body
    std::function<std::optional<Error>()> call;
    // Only the beginning is compared; what follows is the decoder's own description of the
    // mismatch.
    std::string error;  // its beginning
  };
  // Each body is well-formed JSON sent with status 200, so neither the parser nor the HTTP status
  // can catch it, only the decoding of the field types.
  const std::vector<Case> cases = {
      {"an envelope field of another type",
       {{"/1.0/instances/web", R"({"type":5,"metadata":{}})"}},
       [&] { return ErrorOf(connection.GetInstance("web")); },
       "GET /1.0/instances/web: cannot decode the daemon's answer (200 OK): "},
      {"an instance that is a list",
       {{"/1.0/instances/web", R"({"type":"sync","metadata":[]})"}},
       [&] { return ErrorOf(connection.GetInstance("web")); },
       "GET /1.0/instances/web: cannot decode the daemon's answer (200 OK): "},
      {"an instance name that is a number",
       {{"/1.0/instances?recursion=1", R"({"type":"sync","metadata":[{"name":5}]})"}},
       [&] { return ErrorOf(connection.GetInstances()); },
       "GET /1.0/instances?recursion=1: cannot decode the daemon's answer (200 OK): "},
      {"a network interface that is a text",
       {{"/1.0/instances/web/state", R"({"type":"sync","metadata":{"network":{"eth0":"up"}}})"}},
       [&] { return ErrorOf(connection.GetInstanceState("web")); },
       "GET /1.0/instances/web/state: cannot decode the daemon's answer (200 OK): "},
      {"a snapshot expiry that is a number",
       {{"/1.0/instances/web/snapshots/full", R"({"type":"sync","metadata":{"expires_at":1}})"}},
       [&] { return ErrorOf(connection.GetInstanceSnapshot("web", "full")); },
       "GET /1.0/instances/web/snapshots/full: cannot decode the daemon's answer (200 OK): "},
      {"an ACL name that is a list",
       {{"/1.0/network-acls/bridge-acl", R"({"type":"sync","metadata":{"name":[]}})"}},
       [&] { return ErrorOf(connection.GetNetworkACL("bridge-acl")); },
       "GET /1.0/network-acls/bridge-acl: cannot decode the daemon's answer (200 OK): "},
      {"an operation status code that is a text",
       {{"/1.0/instances/web/state", R"({"type":"async","operation":"/1.0/operations/op-1"})"},
        {"/1.0/operations/op-1/wait?timeout=5",
         R"({"type":"sync","metadata":{"status_code":"200"}})"}},
       [&] { return ErrorOf(connection.UpdateInstanceState("web", start, "")); },
       "GET /1.0/operations/op-1/wait?timeout=5: cannot decode the daemon's answer (200 OK): "},
  };
  for (const Case& c : cases) {
    // Set just before the call, because some cases use the same target with different bodies.
    for (const auto& [target, body] : c.answers) daemon.Route(target, 200, body);
    std::optional<Error> error;
    // Assigns inside the check, so an exception is reported under the name of its case.
    ASSERT_NO_THROW(error = c.call()) << c.name;
    // An empty optional would mean that the odd answer was taken as a good one.
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->message().starts_with(c.error)) << c.name << ": " << error->message();
  }
}

TEST(IncusConnectTest, NoDaemonOnTheSocketIsAnError) {
  test_support::TempDir dir;
  Settings settings;
  // The directory is new and nothing listens there, so no socket exists at this path and the
  // connection attempt must come back as an error, not as a client that fails later.
  settings.SocketPath = (dir.path() / "unix.socket").string();
  auto client = NewClient(settings);
  EXPECT_FALSE(client);
}

}  // namespace
}  // namespace kestovan::incus
