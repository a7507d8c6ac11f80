/*
 * Exercises the sidecar configuration from a service record down to the YAML the proxy reads. The
 * two list functions are tested directly on values; the fixture's tests run envoySidecar, then
 * writeEnvoyConfigFiles into a directory of their own, and parse the files back with yaml-cpp, so
 * they depend on neither the templates' layout nor their quoting style. Log text is gathered as
 * well, because an entry that is left out leaves its reason there and not in the result. The trust
 * domain variable and the log sink belong to the whole process: the fixture sets both before a
 * test and takes both back after it.
 */
#include "internal/docker/proxy/envoy_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/log.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using openapi::ListServiceResponseReplica;
using openapi::ListServicesResponseService;
using openapi::ListServicesResponseServiceLink;
using openapi::ServiceDeploymentReplicaPort;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The first number is where the service itself listens, the second where the mesh reaches it: for
// Port(8080, 18080) the inbound listener binds 18080 and its cluster connects to 8080. Swapping
// the two still compiles, as both are plain ints.
ServiceDeploymentReplicaPort Port(int servicePort, int meshPort, std::string protocol = "tcp",
                                  std::vector<std::string> allowed = {}) {
  ServiceDeploymentReplicaPort port;
  port.ServicePort = servicePort;
  port.ServiceMeshPort = meshPort;
  port.Protocol = std::move(protocol);
  port.AllowedServiceIds = std::move(allowed);
  return port;
}

// A replica is DEPLOYED unless told otherwise, so with `receives` false it still serves as a
// fallback when no other replica of its link can receive traffic. To have it dropped in that case
// too, pass another desired state such as "PAUSED".
ListServiceResponseReplica Replica(std::string containerId, std::string ip, bool receives,
                                   std::string desired = "DEPLOYED",
                                   std::vector<ServiceDeploymentReplicaPort> ports = {}) {
  ListServiceResponseReplica replica;
  replica.ContainerId = std::move(containerId);
  replica.PrivateIp = std::move(ip);
  replica.CanReceiveTraffic = receives;
  replica.DesiredState = std::move(desired);
  replica.Ports = std::move(ports);
  return replica;
}

// `toPort` is looked up among the ServicePorts of the replicas to find the mesh port to connect
// to; `localPort` is what the outbound listener binds on this side. With `envUuid` left empty, the
// SPIFFE id expected of the peer has no environment segment.
ListServicesResponseServiceLink Link(std::string toServiceId, int toPort, int localPort,
                                     std::vector<ListServiceResponseReplica> replicas,
                                     std::string protocol = "tcp", std::string envUuid = "") {
  ListServicesResponseServiceLink link;
  link.ToServiceId = std::move(toServiceId);
  link.ToServicePort = toPort;
  link.LocalExposedPort = localPort;
  link.Replicas = std::move(replicas);
  link.ToServiceProtocol = std::move(protocol);
  link.EnvironmentUuid = std::move(envUuid);
  return link;
}

// Keeps the order of the replicas, so that a comparison with ElementsAre checks the sorting as
// well as the filtering.
std::vector<std::string> ContainerIds(const ListServicesResponseServiceLink& link) {
  std::vector<std::string> ids;
  for (const auto& r : link.Replicas) ids.push_back(r.ContainerId);
  return ids;
}

TEST(HealthyReplicaLinksTest, FiltersSortsAndDrops) {
  std::vector<ListServicesResponseServiceLink> links = {
      // Some can receive traffic: only those, whatever their desired state.
      Link("web", 80, 7001,
           {Replica("c", "10.0.0.3", true, "PAUSED"), Replica("a", "10.0.0.1", false),
            Replica("b", "10.0.0.2", true)}),
      // None can: the DEPLOYED ones.
      Link("db", 5432, 7002,
           {Replica("z", "10.0.1.2", false), Replica("y", "10.0.1.1", false, "PAUSED"),
            Replica("x", "10.0.1.3", false)}),
      // None can and none is DEPLOYED: dropped.
      Link("cache", 6379, 7003, {Replica("q", "10.0.2.1", false, "PAUSED")}),
      Link("api", 8080, 7004, {}),
  };
  auto healthy = computeHealthyReplicaLinks(links);
  // "cache" has just a PAUSED replica and "api" has none at all, so two of the four links remain.
  // They come back sorted by id, "db" before "web", although "web" was given first.
  ASSERT_EQ(healthy.size(), 2u);
  EXPECT_EQ(healthy[0].ToServiceId, "db");
  // The fallback still filters: "y" is PAUSED and goes, while "z" and "x" stay and change places.
  EXPECT_THAT(ContainerIds(healthy[0]), ElementsAre("x", "z"));
  EXPECT_EQ(healthy[1].ToServiceId, "web");
  EXPECT_THAT(ContainerIds(healthy[1]), ElementsAre("b", "c"));
  // The input is left as it was.
  EXPECT_EQ(links[0].Replicas.size(), 3u);
}

TEST(HealthyReplicaLinksTest, SortIsStableAndByBytes) {
  auto healthy = computeHealthyReplicaLinks({
      Link("b", 1, 7001, {Replica("r", "10.0.0.1", true)}),
      Link("B", 2, 7002, {Replica("r", "10.0.0.1", true)}),
      Link("b", 3, 7003, {Replica("r", "10.0.0.1", true)}),
  });
  ASSERT_EQ(healthy.size(), 3u);
  // "B" is byte 0x42 and "b" is 0x62, so a comparison of bytes puts the capital first, where a
  // sort by locale or without regard to case might not. The two "b" links compare equal and are
  // told apart by their ports: 1 was given before 3 and must stay there.
  EXPECT_EQ(healthy[0].ToServiceId, "B");
  EXPECT_EQ(healthy[1].ToServicePort, 1);
  EXPECT_EQ(healthy[2].ToServicePort, 3);
}

TEST(OrderPortsTest, SortsPortsStablyAndTheirAllowedIds) {
  auto ordered = orderPorts(
      {Port(8080, 18080, "tcp", {"web", "api"}), Port(53, 10053, "udp"), Port(8080, 28080, "udp")});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].ServicePort, 53);
  // Two ports share the service port 8080, so the mesh port shows which is which: 18080 was given
  // before 28080, and a stable sort keeps it so.
  EXPECT_EQ(ordered[1].ServiceMeshPort, 18080);
  EXPECT_EQ(ordered[2].ServiceMeshPort, 28080);
  EXPECT_THAT(ordered[1].AllowedServiceIds, ElementsAre("api", "web"));
}

// Renders the sidecar files into a temporary directory and reads them back.
class EnvoyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named here but not created. Creating it with its parents is part of what
    // writeEnvoyConfigFiles does, and two tests build on its absence: one puts a file in the way,
    // the other expects that nothing appears.
    dir_ = root_ + "/volumes/0a1b2c3d-app-4e5f6a7b/envoy";
    setenv("SPIRE_TRUST_DOMAIN", "mesh.example", 1);
    // The sink holds `this` and appends to a member, so it must be taken off again before the
    // fixture is destroyed; otherwise a later log line would write into a dead object.
    log::SetSinkForTesting([this](std::string_view line) { logs_ += std::string(line) + "\n"; });
  }
  // Runs after a failed ASSERT too, so neither the sink nor the trust domain reaches the next test
  // in the process.
  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    unsetenv("SPIRE_TRUST_DOMAIN");
  }

  static ListServicesResponseService Service() {
    ListServicesResponseService s;
    s.ServiceId = "app";
    s.ServiceName = "app-name";
    s.ServiceUuid = "11111111-2222-3333-4444-555555555555";
    s.EnvironmentUuid = "env-1";
    return s;
  }

  // The result has three outcomes: an error, true when "envoy.yaml" changed, and false when it did
  // not. False is a success, so tests that care just about success ask has_value(), and those that
  // care about the bootstrap compare with true or false.
  Result<bool> Render(const ListServicesResponseService& s,
                      const std::vector<ServiceDeploymentReplicaPort>& ports,
                      std::string_view microVMAddr = "") {
    auto sidecar =
        envoySidecar(s, "0a1b2c3d-app-4e5f6a7b", "0a1b2c3d-app-4e5f6a7b", ports, microVMAddr);
    // A failed check ends here, before anything touches the disk.
    if (!sidecar) return Fail(sidecar.error());
    return writeEnvoyConfigFiles(*sidecar, dir_);
  }

  // Parses the file anew on each call, so a test that renders twice sees the later content.
  // yaml-cpp throws when the file is missing or is not valid YAML, which fails the test.
  YAML::Node Load(const std::string& name) { return YAML::LoadFile(dir_ + "/" + name); }

  // The resource of that name in cds.yaml or lds.yaml.
  YAML::Node Resource(const std::string& file, const std::string& name) {
    // The subscript returns a node by value that shares ownership of the parsed document, so the
    // loop stays valid after the temporary returned by Load is gone.
    for (const YAML::Node& r : Load(file)["resources"]) {
      if (r["name"].as<std::string>() == name) return r;
    }
    // Records the failure with the name that was looked for and lets the caller go on with a null
    // node; the checks that follow may then fail as well, but this message gives the cause.
    ADD_FAILURE() << "no resource " << name << " in " << file;
    return YAML::Node();
  }

  // Names come in file order, so the ElementsAre checks also pin the layout: in "cds.yaml" the
  // agent's cluster, then the links by service id, then the replica's own ports by service port.
  std::vector<std::string> Names(const std::string& file) {
    std::vector<std::string> names;
    for (const YAML::Node& r : Load(file)["resources"])
      names.push_back(r["name"].as<std::string>());
    return names;
  }

  // Tells a replaced file from an untouched one. A file written beside the old one and moved over
  // it has another inode, since both exist at the same time, while truncating and writing in place
  // keeps the inode. If stat fails, the zeroed struct yields 0 and the check reports the name.
  ino_t Inode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0) << name;
    return st.st_ino;
  }

  test_support::TempDir temp_{"envoy-config-test"};
  // Must stay declared after `temp_`: members are initialised in the order of declaration, and
  // this one reads the path of that one.
  const std::string root_ = temp_.path().string();
  std::string dir_, logs_;
};

// Address and port of each endpoint of a cluster.
std::vector<std::string> Endpoints(const YAML::Node& cluster) {
  std::vector<std::string> out;
  for (const YAML::Node& locality : cluster["load_assignment"]["endpoints"]) {
    for (const YAML::Node& e : locality["lb_endpoints"]) {
      const YAML::Node a = e["endpoint"]["address"]["socket_address"];
      out.push_back(a["protocol"].as<std::string>() + " " + a["address"].as<std::string>() + ":" +
                    a["port_value"].as<std::string>());
    }
  }
  return out;
}

// Fits the TLS context of a link's cluster as well as that of an inbound listener, since both keep
// the peer ids at the same place under "common_tls_context". Ids are returned in file order, and a
// matcher that is not for a URI is reported on the way.
std::vector<std::string> SanMatchers(const YAML::Node& tlsContext) {
  std::vector<std::string> out;
  for (const YAML::Node& m :
       tlsContext["common_tls_context"]["combined_validation_context"]["default_validation_context"]
                 ["match_typed_subject_alt_names"]) {
    EXPECT_EQ(m["san_type"].as<std::string>(), "URI");
    out.push_back(m["matcher"]["exact"].as<std::string>());
  }
  return out;
}

TEST_F(EnvoyFilesTest, BootstrapNamesTheSidecarAndTheDynamicFiles) {
  // The directory is new, so the bootstrap counts as changed and the result must be true, not
  // merely a success.
  ASSERT_EQ(Render(Service(), {}), true);
  YAML::Node bootstrap = Load("envoy.yaml");
  EXPECT_EQ(bootstrap["node"]["id"].as<std::string>(),
            "0a1b2c3d-app-4e5f6a7b-side-task-envoy-proxy");
  EXPECT_EQ(bootstrap["node"]["cluster"].as<std::string>(),
            "0a1b2c3d-app-4e5f6a7b-side-task-envoy-proxy");
  // The bootstrap points at the paths the proxy sees inside its container, which are unrelated to
  // the directory on the host that the files are rendered into.
  EXPECT_EQ(
      bootstrap["dynamic_resources"]["cds_config"]["path_config_source"]["path"].as<std::string>(),
      "/etc/envoy/cds.yaml");
  EXPECT_EQ(
      bootstrap["dynamic_resources"]["lds_config"]["path_config_source"]["path"].as<std::string>(),
      "/etc/envoy/lds.yaml");

  // Without links and ports: only the SPIRE agent cluster, and no listener.
  EXPECT_THAT(Names("cds.yaml"), ElementsAre("spire_agent"));
  YAML::Node spire = Resource("cds.yaml", "spire_agent");
  EXPECT_EQ(spire["connect_timeout"].as<std::string>(), "0.25s");
  // The agent listens on a Unix socket, so its endpoint has a "pipe" address with a path where the
  // other clusters have a "socket_address" with a port.
  EXPECT_EQ(spire["load_assignment"]["endpoints"][0]["lb_endpoints"][0]["endpoint"]["address"]
                 ["pipe"]["path"]
                     .as<std::string>(),
            "/tmp/spire-agent/public/api.sock");
  // The size alone would not do: a key without a value parses as null, whose size is 0 too. The
  // list has to be written as an empty sequence.
  EXPECT_TRUE(Load("lds.yaml")["resources"].IsSequence());
  EXPECT_EQ(Load("lds.yaml")["resources"].size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cds.yaml.tmp"));
}

TEST_F(EnvoyFilesTest, LinkClusterKeepsHealthyReplicasOnTheLinkedPort) {
  ListServicesResponseService s = Service();
  s.Links = {
      Link("db", 5432, 7432,
           {Replica("a", "10.0.0.1", false, "DEPLOYED", {Port(5432, 15432)}),
            Replica("b", "10.0.0.2", true, "DEPLOYED", {Port(5432, 25432), Port(9187, 19187)})},
           "tcp", "env-2"),
      Link("queue", 5672, 7672,
           {Replica("c", "10.0.1.1", false, "DEPLOYED", {Port(5672, 15672)}),
            Replica("d", "10.0.1.2", false, "DEPLOYED", {Port(5672, 25672)})}),
      // Replicas serve another port than the link's: a cluster with no endpoint.
      Link("other", 80, 7080, {Replica("e", "10.0.2.1", true, "DEPLOYED", {Port(8080, 18080)})}),
  };
  ASSERT_TRUE(Render(s, {}).has_value());

  EXPECT_THAT(Names("cds.yaml"),
              ElementsAre("spire_agent", "db-tcp-5432", "other-tcp-80", "queue-tcp-5672"));
  YAML::Node db = Resource("cds.yaml", "db-tcp-5432");
  // With this type the proxy resolves the endpoint addresses itself, which lets a replica be given
  // by host name; a literal address works just as well.
  EXPECT_EQ(db["type"].as<std::string>(), "STRICT_DNS");
  EXPECT_THAT(Endpoints(db), ElementsAre("TCP 10.0.0.2:25432"));
  EXPECT_EQ(db["outlier_detection"]["consecutive_5xx"].as<int>(), 3);
  EXPECT_EQ(db["outlier_detection"]["max_ejection_percent"].as<int>(), 50);
  EXPECT_EQ(db["health_checks"][0]["healthy_threshold"].as<int>(), 5);
  EXPECT_TRUE(db["health_checks"][0]["tcp_health_check"].IsMap());
  EXPECT_THAT(Endpoints(Resource("cds.yaml", "queue-tcp-5672")),
              ElementsAre("TCP 10.0.1.1:15672", "TCP 10.0.1.2:25672"));
  YAML::Node other = Resource("cds.yaml", "other-tcp-80");
  // The link keeps its cluster and listener although no replica serves port 80. As with the
  // listeners above, an empty sequence is required and not null, which would have size 0 as well.
  EXPECT_TRUE(other["load_assignment"]["endpoints"][0]["lb_endpoints"].IsSequence());
  EXPECT_EQ(other["load_assignment"]["endpoints"][0]["lb_endpoints"].size(), 0u);

  // Mutual TLS towards the linked service: our own id out, the peer's exact id in.
  YAML::Node tls = db["transport_socket"]["typed_config"];
  EXPECT_EQ(tls["@type"].as<std::string>(),
            "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.UpstreamTlsContext");
  EXPECT_EQ(
      tls["common_tls_context"]["tls_certificate_sds_secret_configs"][0]["name"].as<std::string>(),
      "spiffe://mesh.example/env-1/app");
  // The peer's id takes the environment of the link, "env-2", not the "env-1" of the service
  // itself. The "queue" link names no environment, so that segment is missing from its id, without
  // leaving a double slash.
  EXPECT_THAT(SanMatchers(tls), ElementsAre("spiffe://mesh.example/env-2/db"));
  EXPECT_THAT(
      SanMatchers(Resource("cds.yaml", "queue-tcp-5672")["transport_socket"]["typed_config"]),
      ElementsAre("spiffe://mesh.example/queue"));
  // The authorities that the peer's certificate is verified against are asked for by the trust
  // domain alone, with no path behind it.
  EXPECT_EQ(tls["common_tls_context"]["combined_validation_context"]
               ["validation_context_sds_secret_config"]["name"]
                   .as<std::string>(),
            "spiffe://mesh.example");

  // The listener of each link: local port, plain TCP proxy to its cluster.
  EXPECT_THAT(Names("lds.yaml"), ElementsAre("db-tcp-5432", "other-tcp-80", "queue-tcp-5672"));
  YAML::Node listener = Resource("lds.yaml", "db-tcp-5432");
  EXPECT_EQ(listener["address"]["socket_address"]["port_value"].as<int>(), 7432);
  EXPECT_EQ(listener["address"]["socket_address"]["address"].as<std::string>(), "0.0.0.0");
  YAML::Node proxy = listener["filter_chains"][0]["filters"][0]["typed_config"];
  EXPECT_EQ(proxy["cluster"].as<std::string>(), "db-tcp-5432");
  EXPECT_EQ(proxy["stat_prefix"].as<std::string>(), "db-tcp-5432");
  // The application talks to this listener in plain TCP; TLS starts at the cluster behind it,
  // whose transport socket was checked above.
  EXPECT_FALSE(listener["filter_chains"][0]["transport_socket"]);
}

TEST_F(EnvoyFilesTest, UdpLinksAndPortsGoWithoutTls) {
  ListServicesResponseService s = Service();
  s.Links = {Link("dns", 53, 7053,
                  {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(53, 10053, "udp")})}, "udp")};
  ASSERT_TRUE(Render(s, {Port(5353, 15353, "udp")}).has_value());

  YAML::Node cluster = Resource("cds.yaml", "dns-udp-53");
  EXPECT_THAT(Endpoints(cluster), ElementsAre("UDP 10.0.0.1:10053"));
  EXPECT_EQ(cluster["transport_socket"]["name"].as<std::string>(),
            "envoy.transport_sockets.raw_buffer");

  YAML::Node out = Resource("lds.yaml", "dns-udp-53");
  EXPECT_EQ(out["traffic_direction"].as<std::string>(), "OUTBOUND");
  EXPECT_EQ(out["address"]["socket_address"]["protocol"].as<std::string>(), "UDP");
  YAML::Node udp = out["listener_filters"][0]["typed_config"];
  EXPECT_EQ(udp["stat_prefix"].as<std::string>(), "service");
  // A UDP listener has no filter chains, so the cluster is named by a listener filter, in the
  // matcher's fallback action: with no other match, the datagrams go to that cluster.
  EXPECT_EQ(udp["matcher"]["on_no_match"]["action"]["typed_config"]["cluster"].as<std::string>(),
            "dns-udp-53");
  EXPECT_FALSE(out["filter_chains"]);

  YAML::Node in = Resource("lds.yaml", "app-name-udp-5353");
  EXPECT_EQ(in["traffic_direction"].as<std::string>(), "INBOUND");
  EXPECT_EQ(in["address"]["socket_address"]["port_value"].as<int>(), 15353);
  // No micro virtual machine address was passed, so the cluster goes to the main container by
  // name. It uses the service port 5353, whereas the listener above binds the mesh port 15353.
  EXPECT_THAT(Endpoints(Resource("cds.yaml", "app-name-udp-5353")),
              ElementsAre("UDP 0a1b2c3d-app-4e5f6a7b:5353"));
}

// The proxy refuses a whole file that binds one port and protocol twice or repeats a name: the
// replica's own ports claim theirs first (an inbound name "<ServiceName>-<protocol>-<port>" can
// equal a link's), then the links in the order given; one left out claims nothing.
TEST_F(EnvoyFilesTest, OneListenerPerPortAndProtocolAndOneNamePerClusterAndListener) {
  // The mesh port is derived from the service port, so 5432 becomes 25432. It is bound on the
  // replica's side and therefore takes no part in the contest for local ports.
  const auto healthy = [](int port) {
    return std::vector{Replica("r", "10.0.0.1", true, "DEPLOYED", {Port(port, 20000 + port)})};
  };
  ListServicesResponseService s = Service();
  s.Links = {
      Link("app-name", 8080, 7001, healthy(8080)),  // the name of an inbound port
      Link("web", 80, 18080, healthy(80)),          // the port of an inbound listener
      Link("gone", 1, 7005, {Replica("p", "10.0.0.2", false, "PAUSED")}),  // not rendered
      Link("db", 5432, 7005, healthy(5432)),
      Link("cache", 6379, 7005, healthy(6379)),  // sorted before db, but given after it
      Link("dns", 53, 7005, healthy(53), "udp"),
      Link("db", 5432, 7006, healthy(5432)),  // db's name again
  };
  // Own ports first: 8080 takes 18080/tcp and "app-name-tcp-8080", 9090 finds 18080/tcp gone, and
  // 5353 takes 18080/udp, which is a different socket. Then the links: "app-name" meets a taken
  // name and "web" a taken port. "gone" has no usable replica and claims nothing, so "db" gets
  // 7005/tcp and "cache" comes too late for it. "dns" gets 7005/udp. The second "db" has a free
  // port, 7006, but its name is used.
  ASSERT_TRUE(
      Render(s, {Port(8080, 18080), Port(9090, 18080), Port(5353, 18080, "udp")}).has_value());

  // Claims follow the order given, but the output is sorted: links by service id, then own ports
  // by service port, hence 5353 before 8080.
  EXPECT_THAT(Names("cds.yaml"), ElementsAre("spire_agent", "db-tcp-5432", "dns-udp-53",
                                             "app-name-udp-5353", "app-name-tcp-8080"));
  std::set<std::string> names, bound;
  std::vector<std::string> listeners;
  for (const YAML::Node& r : Load("lds.yaml")["resources"]) {
    const YAML::Node address = r["address"]["socket_address"];
    const std::string port =
        address["port_value"].as<std::string>() + "/" + address["protocol"].as<std::string>();
    listeners.push_back(r["name"].as<std::string>() + " " + port);
    // insert() reports false in `second` when the value is already in the set, so a repeated name
    // or a repeated port and protocol pair fails at the entry that repeats it.
    EXPECT_TRUE(names.insert(r["name"].as<std::string>()).second) << r["name"];
    EXPECT_TRUE(bound.insert(port).second) << port;
  }
  EXPECT_THAT(listeners, ElementsAre("db-tcp-5432 7005/TCP", "dns-udp-53 7005/UDP",
                                     "app-name-udp-5353 18080/UDP", "app-name-tcp-8080 18080/TCP"));
  for (const char* line : {
           "[ENVOY] Skipping port 9090: port 18080/tcp is taken by an earlier listener",
           "[ENVOY] Skipping link to \"app-name\": name \"app-name-tcp-8080\" is taken by an "
           "earlier listener",
           "[ENVOY] Skipping link to \"web\": port 18080/tcp is taken by an earlier listener",
           "[ENVOY] Skipping link to \"cache\": port 7005/tcp is taken by an earlier listener",
           "[ENVOY] Skipping link to \"db\": name \"db-tcp-5432\" is taken by an earlier "
           "listener",
       }) {
    EXPECT_THAT(logs_, HasSubstr(line));
  }
}

TEST_F(EnvoyFilesTest, InboundPortsAdmitTheAllowedServicesAndItself) {
  ASSERT_TRUE(
      Render(Service(), {Port(8080, 18080, "tcp", {"web", "api"}), Port(22, 10022)}, "192.168.5.7")
          .has_value());
  EXPECT_THAT(Names("cds.yaml"),
              ElementsAre("spire_agent", "app-name-tcp-22", "app-name-tcp-8080"));
  // A micro virtual machine is reached at its own address.
  EXPECT_THAT(Endpoints(Resource("cds.yaml", "app-name-tcp-8080")),
              ElementsAre("TCP 192.168.5.7:8080"));
  // Behind the inbound listener the traffic goes on to the service without TLS, which ends at the
  // listener.
  EXPECT_FALSE(Resource("cds.yaml", "app-name-tcp-8080")["transport_socket"]);

  YAML::Node in = Resource("lds.yaml", "app-name-tcp-8080");
  EXPECT_EQ(in["address"]["socket_address"]["port_value"].as<int>(), 18080);
  EXPECT_EQ(in["listener_filters"][0]["name"].as<std::string>(),
            "envoy.filters.listener.tls_inspector");
  YAML::Node chain = in["filter_chains"][0];
  EXPECT_EQ(chain["filters"][0]["typed_config"]["cluster"].as<std::string>(), "app-name-tcp-8080");
  YAML::Node tls = chain["transport_socket"]["typed_config"];
  // Without this demand a caller that presents no certificate would still be let in, as there
  // would be no id to hold against the matchers below.
  EXPECT_TRUE(tls["require_client_certificate"].as<bool>());
  EXPECT_EQ(
      tls["common_tls_context"]["tls_certificate_sds_secret_configs"][0]["name"].as<std::string>(),
      "spiffe://mesh.example/env-1/app");
  // Allowed ids sorted and without an environment part; then the service's own id.
  EXPECT_THAT(SanMatchers(tls),
              ElementsAre("spiffe://mesh.example/api", "spiffe://mesh.example/web",
                          "spiffe://mesh.example/env-1/app"));
}

TEST_F(EnvoyFilesTest, UnsetTrustDomainAndEnvironment) {
  unsetenv("SPIRE_TRUST_DOMAIN");
  ListServicesResponseService s = Service();
  s.EnvironmentUuid.clear();
  s.Links = {
      Link("db", 5432, 7432, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(5432, 15432)})})};
  ASSERT_TRUE(Render(s, {Port(80, 10080, "tcp", {"web"})}).has_value());
  YAML::Node up = Resource("cds.yaml", "db-tcp-5432")["transport_socket"]["typed_config"];
  EXPECT_EQ(
      up["common_tls_context"]["tls_certificate_sds_secret_configs"][0]["name"].as<std::string>(),
      "spiffe:///app");
  EXPECT_THAT(SanMatchers(up), ElementsAre("spiffe:///db"));
  YAML::Node down = Resource(
      "lds.yaml", "app-name-tcp-80")["filter_chains"][0]["transport_socket"]["typed_config"];
  EXPECT_THAT(SanMatchers(down), ElementsAre("spiffe:///web", "spiffe:///app"));
  EXPECT_EQ(down["common_tls_context"]["combined_validation_context"]
                ["validation_context_sds_secret_config"]["name"]
                    .as<std::string>(),
            "spiffe://");
}

TEST_F(EnvoyFilesTest, SecondRenderChangesNothingAndANewLinkReplacesOnlyTheDynamicFiles) {
  ListServicesResponseService s = Service();
  s.Links = {
      Link("db", 5432, 7432, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(5432, 15432)})})};
  ASSERT_EQ(Render(s, {Port(80, 10080)}), true);
  const ino_t envoy = Inode("envoy.yaml"), cds = Inode("cds.yaml"), lds = Inode("lds.yaml");
  // Drops the lines of the first render, so that the empty log expected below speaks for the
  // second one alone.
  logs_.clear();

  EXPECT_EQ(Render(s, {Port(80, 10080)}), false);
  // Equal inodes show that unchanged files are not moved over again, which would make the proxy
  // reload them for nothing.
  EXPECT_EQ(Inode("cds.yaml"), cds);
  EXPECT_EQ(Inode("lds.yaml"), lds);
  EXPECT_EQ(logs_, "");

  s.Links.push_back(
      Link("cache", 6379, 7379, {Replica("b", "10.0.0.2", true, "DEPLOYED", {Port(6379, 16379)})}));
  EXPECT_EQ(Render(s, {Port(80, 10080)}), false);
  // The bootstrap is written in place, so its inode would survive a rewrite too; that it did not
  // change is shown by the false returned above.
  EXPECT_EQ(Inode("envoy.yaml"), envoy);
  EXPECT_NE(Inode("cds.yaml"), cds);
  EXPECT_NE(Inode("lds.yaml"), lds);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cds.yaml.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/lds.yaml.tmp"));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] CDS config file changed"));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] LDS config file changed"));
  EXPECT_THAT(Names("lds.yaml"), ElementsAre("cache-tcp-6379", "db-tcp-5432", "app-name-tcp-80"));

  // A lost bootstrap is written again and reported as a change.
  std::filesystem::remove(dir_ + "/envoy.yaml");
  EXPECT_EQ(Render(s, {Port(80, 10080)}), true);
}

TEST_F(EnvoyFilesTest, ValuesThatWouldAddYamlAreLeftOut) {
  ListServicesResponseService s = Service();
  // The first id holds a line break and text that would read as one more matcher, so the whole
  // link goes, as it does for a quote in the environment, an unknown protocol or local port 0. In
  // "ok" the fault lies in one replica, whose address ends in a line break: that replica goes and
  // the link stays with the other.
  s.Links = {
      Link("db\n      - san_type: URI", 5432, 7432,
           {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(5432, 1)})}),
      Link("ok", 80, 7080,
           {Replica("bad-ip", "10.0.0.1\n", true, "DEPLOYED", {Port(80, 10080)}),
            Replica("good", "10.0.0.2", true, "DEPLOYED", {Port(80, 20080)})}),
      Link("env", 81, 7081, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(81, 10081)})}, "tcp",
           "e\"nv"),
      Link("proto", 82, 7082, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(82, 10082)})},
           "sctp"),
      Link("zero", 83, 0, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(83, 10083)})}),
  };
  // The same split holds for own ports: a bad caller id is taken off the list of port 8080, which
  // stays, while an unknown protocol costs port 9090 itself.
  ASSERT_TRUE(Render(s, {Port(8080, 18080, "tcp", {"web", "evil\n- x"}), Port(9090, 19090, "http")})
                  .has_value());
  EXPECT_THAT(Names("cds.yaml"), ElementsAre("spire_agent", "ok-tcp-80", "app-name-tcp-8080"));
  EXPECT_THAT(Endpoints(Resource("cds.yaml", "ok-tcp-80")), ElementsAre("TCP 10.0.0.2:20080"));
  YAML::Node down = Resource(
      "lds.yaml", "app-name-tcp-8080")["filter_chains"][0]["transport_socket"]["typed_config"];
  EXPECT_THAT(SanMatchers(down),
              ElementsAre("spiffe://mesh.example/web", "spiffe://mesh.example/env-1/app"));
  // The expected texts hold a backslash followed by "n", not a line break: refused values are
  // logged in escaped form, so one value cannot spread over several log lines.
  for (const char* skipped :
       {"[ENVOY] Skipping link to \"db\\n", "[ENVOY] Skipping replica \"bad-ip\"",
        "invalid environment uuid \"e\\\"nv\"", "invalid protocol \"sctp\"", "invalid local port 0",
        "invalid allowed service id \"evil\\n- x\"",
        "[ENVOY] Skipping port 9090: invalid protocol \"http\""}) {
    EXPECT_THAT(logs_, HasSubstr(skipped));
  }
}

// The inbound names carry the service's display name as it is: blanks, quotes, backslashes and
// any other UTF-8 text read back exactly from every place that names the port's cluster.
TEST_F(EnvoyFilesTest, DisplayNamesNameTheInboundPortsAsTheyAre) {
  for (const std::string name :
       {"App Name", "say \"hi\"", "back\\slash", "Caf\u00e9 \u6771\u4eac \u2603", "Service 1"}) {
    SCOPED_TRACE(name);
    ListServicesResponseService s = Service();
    s.ServiceName = name;
    ASSERT_TRUE(Render(s, {Port(8080, 18080), Port(53, 10053, "udp")}).has_value());
    // The proxy links a listener to its cluster by name, so the name has to read back identically
    // in both files; a quote or backslash escaped differently in one place would leave the
    // listener without its cluster.
    const std::string tcp = name + "-tcp-8080", udp = name + "-udp-53";
    EXPECT_THAT(Names("cds.yaml"), ElementsAre("spire_agent", udp, tcp));
    EXPECT_THAT(Names("lds.yaml"), ElementsAre(udp, tcp));
    EXPECT_EQ(Resource("cds.yaml", tcp)["load_assignment"]["cluster_name"].as<std::string>(), tcp);
    YAML::Node proxy = Resource("lds.yaml", tcp)["filter_chains"][0]["filters"][0]["typed_config"];
    EXPECT_EQ(proxy["cluster"].as<std::string>(), tcp);
    EXPECT_EQ(proxy["stat_prefix"].as<std::string>(), tcp);
    EXPECT_EQ(Resource("lds.yaml", udp)["listener_filters"][0]["typed_config"]["matcher"]
                                       ["on_no_match"]["action"]["typed_config"]["cluster"]
                                           .as<std::string>(),
              udp);
  }
}

// A name that is not UTF-8 or holds a control character cannot name a port: the inbound ports
// are left out, each with its line, and the links stay.
TEST_F(EnvoyFilesTest, ADisplayNameThatCannotBeWrittenLeavesOutOnlyTheInboundPorts) {
  // 0xff never occurs in UTF-8. The bytes c2 85 are valid UTF-8 but encode U+0085, a control
  // character that YAML 1.1 treats as a line break, so a check for bytes below 0x20 would let it
  // through; so would it 0x7f.
  for (const std::string& name :
       {std::string("bad\xff"), std::string("a\nb"), std::string("t\tab"), std::string("del\x7f"),
        std::string("nel\xc2\x85"), std::string("")}) {
    SCOPED_TRACE(name);
    // Emptied for each name, or the lines of an earlier pass would satisfy the checks of a later
    // one.
    logs_.clear();
    ListServicesResponseService s = Service();
    s.ServiceName = name;
    s.Links = {
        Link("db", 5432, 7432, {Replica("a", "10.0.0.1", true, "DEPLOYED", {Port(5432, 15432)})})};
    ASSERT_TRUE(Render(s, {Port(8080, 18080), Port(53, 10053, "udp")}).has_value());
    // A link's names are built from the id of the linked service, not from this service's display
    // name, so the link is unaffected.
    EXPECT_THAT(Names("cds.yaml"), ElementsAre("spire_agent", "db-tcp-5432"));
    EXPECT_THAT(Names("lds.yaml"), ElementsAre("db-tcp-5432"));
    EXPECT_THAT(logs_, HasSubstr("[ENVOY] Skipping port 53: invalid service name"));
    EXPECT_THAT(logs_, HasSubstr("[ENVOY] Skipping port 8080: invalid service name"));
  }
}

// An allowed caller may name its environment ("<environment uuid>/<service id>"); a segment
// that is empty, "." or ".." or not a mesh name leaves that caller out, not the port.
TEST_F(EnvoyFilesTest, AllowedCallersMayNameTheirEnvironment) {
  ASSERT_TRUE(Render(Service(), {Port(8080, 18080, "tcp",
                                      {"env-2/web", "api", "env-2/jobs/v2", "env-2/../admin", "./x",
                                       "a//b", "/lead", "trail/", "env 2/web"})})
                  .has_value());
  YAML::Node down = Resource(
      "lds.yaml", "app-name-tcp-8080")["filter_chains"][0]["transport_socket"]["typed_config"];
  // Three of the nine callers remain, and more than two segments are allowed, as "env-2/jobs/v2"
  // shows. They are sorted among themselves; the service's own id follows after them, although
  // "env-1/app" would sort before "env-2/web".
  EXPECT_THAT(SanMatchers(down),
              ElementsAre("spiffe://mesh.example/api", "spiffe://mesh.example/env-2/jobs/v2",
                          "spiffe://mesh.example/env-2/web", "spiffe://mesh.example/env-1/app"));
  for (const char* refused : {"env-2/../admin", "./x", "a//b", "/lead", "trail/", "env 2/web"}) {
    EXPECT_THAT(logs_, HasSubstr(std::string("[ENVOY] Skipping port 8080 caller: invalid allowed "
                                             "service id \"") +
                                 refused + "\""));
  }
}

// A linked replica may be reached by a DNS host name (the server's, when one is forced), which
// the cluster resolves; a text that is neither an address nor a host name leaves that replica
// out.
TEST_F(EnvoyFilesTest, ReplicasMayBeReachedByHostName) {
  ListServicesResponseService s = Service();
  s.Links = {Link("monitoring-mimir", 9009, 7090,
                  {Replica("a", "server.group.internal", true, "DEPLOYED", {Port(9009, 7090)}),
                   Replica("b", "10.0.0.300", true, "DEPLOYED", {Port(9009, 7090)}),
                   Replica("c", "host_name", true, "DEPLOYED", {Port(9009, 7090)}),
                   Replica("d", "fd00::9", true, "DEPLOYED", {Port(9009, 7090)})})};
  ASSERT_TRUE(Render(s, {}).has_value());
  EXPECT_THAT(Endpoints(Resource("cds.yaml", "monitoring-mimir-tcp-9009")),
              ElementsAre("TCP server.group.internal:7090", "TCP fd00::9:7090"));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Skipping replica \"b\""));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Skipping replica \"c\""));
}

TEST_F(EnvoyFilesTest, AnInvalidIdentityRendersNothing) {
  struct Case {
    std::string field, value;
  } cases[] = {{"ServiceId", "app\nx"},
               {"ServiceId", ""},
               {"EnvironmentUuid", "../e"},
               {"TrustDomain", "a b"},
               {"MicroVM", "10.0.0.1; x"}};
  for (const Case& c : cases) {
    ListServicesResponseService s = Service();
    std::string microVM;
    if (c.field == "ServiceId") s.ServiceId = c.value;
    if (c.field == "EnvironmentUuid") s.EnvironmentUuid = c.value;
    if (c.field == "TrustDomain") setenv("SPIRE_TRUST_DOMAIN", c.value.c_str(), 1);
    if (c.field == "MicroVM") microVM = c.value;
    EXPECT_FALSE(Render(s, {}, microVM).has_value()) << c.field;
    // Puts the valid domain back after the case that spoils it; otherwise the following case would
    // fail for that reason and prove nothing about its own value.
    setenv("SPIRE_TRUST_DOMAIN", "mesh.example", 1);
  }
  EXPECT_FALSE(envoySidecar(Service(), "../x", "../x", {}, "").has_value());
  // All these errors come from envoySidecar, so the writing step is never reached and not even the
  // directory exists.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(EnvoyFilesTest, DirectoryFailureIsLogged) {
  // A plain file as a parent makes the creation fail whatever the user's rights, where a read-only
  // directory would not stop root. The temporary stream is closed at the end of the statement, so
  // the file is there before the render.
  std::ofstream(root_ + "/volumes") << "a file where a directory belongs";
  auto result = Render(Service(), {});
  ASSERT_FALSE(result.has_value());
  // The text stops at the main container's directory, so it matches whether the error names that
  // directory or the "envoy" one below it.
  EXPECT_THAT(result.error().message(),
              HasSubstr("mkdir " + root_ + "/volumes/0a1b2c3d-app-4e5f6a7b"));
  EXPECT_THAT(logs_, HasSubstr("[ENVOY] Failed to create config directory: mkdir "));
}

TEST(EnvoyNamesTest, SidecarNameAndSocketDirectory) {
  EXPECT_EQ(GetEnvoyServiceId("0a1b2c3d-web-4e5f6a7b"),
            "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy");
  // Cleared first, since a value inherited from the environment of the test run would hide the
  // default. This test has no fixture to restore the variable, so it is unset by hand at the end
  // too.
  unsetenv("SPIRE_AGENT_SOCKET_DIR");
  EXPECT_EQ(spireAgentSocketDir(), "/tmp/spire-agent/public");
  setenv("SPIRE_AGENT_SOCKET_DIR", "", 1);
  EXPECT_EQ(spireAgentSocketDir(), "/tmp/spire-agent/public");
  setenv("SPIRE_AGENT_SOCKET_DIR", "/run/spire/sockets", 1);
  EXPECT_EQ(spireAgentSocketDir(), "/run/spire/sockets");
  unsetenv("SPIRE_AGENT_SOCKET_DIR");
}

}  // namespace
}  // namespace kestovan::docker
