/*
 * Pins names, sidecar ports and links to literal values written out here instead of read from the
 * table, so an edited row shows up as a failing test. The link tests also depend on the
 * process-wide variable FORCE_INSTANCE_PRIVATE_HOST, so they set or unset it before they check an
 * address. They must not share the process with a thread that changes it meanwhile.
 */
#include "internal/monitoring/recipe/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace kestovan::monitoring {
namespace {

using ::testing::IsEmpty;

TEST(ContainerName, TakesTheFirstSegmentOfEachUuid) {
  struct Case {
    // Refers to a constexpr row with static storage, so the reference stays valid when the case is
    // copied into the vector.
    const MonitoringService& service;
    const char* group;
    const char* end;
    const char* expected;
  };
  // The second case has two different uuids, which shows that the group comes first and the end
  // last. Empty uuids still leave both dashes in place.
  for (const Case& c : std::vector<Case>{
           {kMimir, "0a1b2c3d-1111-2222-3333-444455556666", "0a1b2c3d-1111-2222-3333-444455556666",
            "0a1b2c3d-monitoring-mimir-0a1b2c3d"},
           {kVectorClient, "0a1b2c3d-1111", "9f8e7d6c-5555-6666",
            "0a1b2c3d-monitoring-vector-client-9f8e7d6c"},
           // A uuid without "-" appears whole at both ends.
           {kAlertManager, "nodashes", "nodashes", "nodashes-monitoring-alertmanager-nodashes"},
           {kPrometheus, "", "", "-monitoring-prometheus-"},
       }) {
    EXPECT_EQ(ContainerName(c.service, c.group, c.end), c.expected);
  }
  // The two-argument overload repeats the group's first segment at the end.
  EXPECT_EQ(ContainerName(kVictoriaLogs, "0a1b2c3d-9"),
            "0a1b2c3d-monitoring-victorialogs-0a1b2c3d");
}

TEST(SidecarPorts, FollowTheServicesTable) {
  struct Case {
    const MonitoringService& service;
    int32_t servicePort;
    int32_t meshPort;
    bool isPublic;
    std::vector<std::string> admitted;
  };
  // Admitted callers are compared as ordered vectors. kPrometheus admits just the load balancer
  // and kVectorServer just its fixed caller, so each of the two sources is also seen alone.
  for (const Case& c : std::vector<Case>{
           {kMimir, 9009, 7090, true, {"monitoring-prometheus", "load-balancer"}},
           {kAlertManager, 9093, 7093, true, {"monitoring-prometheus", "load-balancer"}},
           {kPrometheus, 9090, 9091, true, {"load-balancer"}},
           {kVictoriaLogs, 9428, 7428, false, {"monitoring-vector-server", "load-balancer"}},
           {kVectorServer, 6000, 6000, false, {"monitoring-vector-client"}},
       }) {
    auto ports = SidecarPorts(c.service, "load-balancer");
    // ASSERT ends the test here on a wrong size, before ports[0] could read an empty vector.
    ASSERT_EQ(ports.size(), 1u) << c.service.id;
    EXPECT_EQ(ports[0].ServicePort, c.servicePort) << c.service.id;
    EXPECT_EQ(ports[0].ServiceMeshPort, c.meshPort) << c.service.id;
    EXPECT_EQ(ports[0].Protocol, "tcp");
    EXPECT_EQ(ports[0].IsPublic, c.isPublic) << c.service.id;
    EXPECT_EQ(ports[0].AllowedServiceIds, c.admitted) << c.service.id;
  }
  // This row has service port 0, so not even the load-balancer id produces a record.
  EXPECT_THAT(SidecarPorts(kVectorClient, "load-balancer"), IsEmpty());
}

TEST(LinkTo, ReachesTheTargetOnTheServer) {
  // A value inherited from the calling shell would replace the default address expected below.
  unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
  const auto link = LinkTo(kVictoriaLogs);
  EXPECT_EQ(link.ToServiceId, "monitoring-victorialogs");
  EXPECT_EQ(link.ToServicePort, 9428);
  EXPECT_EQ(link.LocalExposedPort, 7428);
  EXPECT_EQ(link.ToServiceProtocol, "tcp");
  EXPECT_EQ(link.VariableHost, "MONITORING_VL_HOST");
  EXPECT_EQ(link.VariablePort, "MONITORING_VL_PORT");
  EXPECT_EQ(link.VariableAddress, "MONITORING_VL_ADDR");
  ASSERT_EQ(link.Replicas.size(), 1u);
  const auto& server = link.Replicas[0];
  EXPECT_EQ(server.PrivateIp, "172.24.0.1");
  EXPECT_EQ(server.DesiredState, "DEPLOYED");
  EXPECT_TRUE(server.Success);
  EXPECT_TRUE(server.CanReceiveTraffic);
  ASSERT_EQ(server.Ports.size(), 1u);
  EXPECT_EQ(server.Ports[0].ServicePort, 9428);
  EXPECT_EQ(server.Ports[0].ServiceMeshPort, 7428);
  EXPECT_EQ(server.Ports[0].Protocol, "tcp");
  EXPECT_FALSE(server.Ports[0].IsPublic);

  // Other rows show that the variable names follow the row's prefix and not its id:
  // "monitoring-vector-server" gives MONITORING_VECTOR_HOST.
  EXPECT_EQ(LinkTo(kMimir).VariableAddress, "MONITORING_MIMIR_ADDR");
  EXPECT_EQ(LinkTo(kAlertManager).VariablePort, "MONITORING_ALERTMANAGER_PORT");
  EXPECT_EQ(LinkTo(kVectorServer).VariableHost, "MONITORING_VECTOR_HOST");
}

TEST(LinkTo, TheServerAddressCanBeForcedButNotEmptied) {
  struct Case {
    const char* forced;  // nullptr: unset
    const char* expected;
  };
  for (const Case& c :
       std::vector<Case>{{nullptr, "172.24.0.1"}, {"", "172.24.0.1"}, {"10.1.2.3", "10.1.2.3"}}) {
    if (c.forced) {
      // The last argument 1 overwrites a value left by an earlier case; with 0 the old one would
      // stay.
      setenv("FORCE_INSTANCE_PRIVATE_HOST", c.forced, 1);
    } else {
      unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    }
    // The address is read inside each LinkTo call, so the change just made takes effect at once.
    EXPECT_EQ(LinkTo(kMimir).Replicas.at(0).PrivateIp, c.expected);
  }
  // Later tests in this process start again from the default address.
  unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
}

}  // namespace
}  // namespace kestovan::monitoring
