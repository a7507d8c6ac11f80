// The worker binary in the load-balancer role against the fake orchestrator (which also
// answers the public-address question of the API server), the real engine and the test
// registry's stub proxy images. Each test has a data directory, HOME and run token of its own;
// the role removes no container, so nothing here touches the containers of other tests.
// Every delivery carries a job id of its own, so each run ends with a report the test can
// wait for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/docker/proxy/proxy_checks.hpp"
#include "tests/support/e2e/harness.hpp"
#include "tests/support/e2e/log_shipper.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/process/child_process.hpp"

namespace kestovan::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The worker receives both ids on its command line. The tests expect them again in the query of
// the initialisation stream, and `kHost` must also be the `instanceUuid` of a delivered replica so
// that the replica counts as one on this host.
constexpr char kGroup[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr char kHost[] = "33333333-cccc-4ccc-8ccc-333333333333";

// SetUp prepares images, the certificate, routes and streams but starts no worker, so a test can
// still replace a route or write an agent script. A test then calls StartWorker once, with its own
// environment if needed, and pushes messages through the streams. The results are read from three
// places: the requests the orchestrator recorded, the containers of the engine, and the files
// below the data directory.
class LbE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    // The macro introduces the local `registry`, which is copied into the fixture because the
    // worker's environment and the tests need its address later.
    KESTOVAN_REQUIRE_REGISTRY(registry);
    KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("haproxy", "haproxy"));
    KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("nginx", "nginx"));
    registry_ = registry;
    // One certificate for every delivery: a new one would be a configuration change.
    certificate_ = test_support::SelfSignedCertificate("*.g1.example.com", dir_.path());
    // A re-created container's clean-up removes an image no container uses; a second tag
    // keeps the images other tests share.
    for (const std::string image :
         {"envoy:1.35", "haproxy:3.2", "nginx:1.29", "service:1", "component:1"}) {
      // A failed pull ends the set-up here, where the cause is plain, and not later as a report
      // that does not come.
      ASSERT_EQ(harness::Docker({"pull", registry_.marketplace + "/" + image}).status, 0);
      harness::Docker({"tag", registry_.marketplace + "/" + image, "kestovan-test-keep/" + image});
    }
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    orchestrator_ = std::move(*started);
    orchestrator_->Route("PUT", "/services", fake::Reply::Status("204 No Content"));
    // Both addresses must turn up in the haproxy access lists, in this order. A test that needs
    // another answer sets the route again before it starts the worker.
    orchestrator_->Route("GET", "/v1/config/publicIps",
                         fake::Reply::Json(R"({"ips": ["192.0.2.1", "198.51.100.7"]})"));
    orchestrator_->Route("PUT", "/load-balancers", fake::Reply::Status("204 No Content"));
    // The streams exist before the worker starts, so its first subscription finds them. Three
    // handles are kept because tests push through them; the topology stream is there to be
    // subscribed to and gets no message.
    services_ = orchestrator_->AddStream("/services/load-balancers/subscribe");
    init_ = orchestrator_->AddStream("/load-balancers/subscribe");
    ssh_ = orchestrator_->AddStream("/ssh/load-balancers/subscribe");
    orchestrator_->AddStream("/environments/topology/subscribe");
  }

  void TearDown() override {
    // TearDown also runs after a set-up that ended early, and then there is no worker to stop.
    if (worker_) {
      // The worker ends before the containers are removed; a worker still running could start
      // another one during the clean-up.
      worker_->Signal(SIGTERM);
      auto result = worker_->Wait();
      if (HasFailure()) std::cerr << "worker's standard error:\n" << result.err;
    }
    if (deliveredInit_) RemoveLogShipper(LogShipperName(kGroup, kHost));
    run_.Cleanup();
  }

  // `env` entries replace the defaults of the same names (a process sees the first).
  void StartWorker(const std::vector<std::string>& env = {}) {
    fs::create_directories(dir_ / "spire");  // the SPIRE agent's socket directory, mounted
    // The order of the entries decides: the caller's come first, then those of the log shipper,
    // then the defaults. With "IGNORE_RUN_SPIRE_AGENT=" from a test, the list holds that name
    // twice, and the worker sees the empty value instead of the "1" further down.
    std::vector<std::string> environment = env;
    for (std::string& entry : LogShipperEnvironment(dir_)) environment.push_back(std::move(entry));
    environment.insert(environment.end(),
                       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir_ / "home").string(),
                        "KESTOVAN_DATA_DIR=" + DataDir().string(),
                        "KESTOVAN_MARKETPLACE_REGISTRY=" + registry_.marketplace,
                        "SPIRE_AGENT_SOCKET_DIR=" + (dir_ / "spire").string(),
                        "IGNORE_RUN_SPIRE_AGENT=1", "IGNORE_WIREGUARD=1"});
    // The orchestrator address and the API address are the same fake server, so one object answers
    // and records the requests to both.
    worker_ = std::make_unique<startup::ChildProcess>(
        WORKER_BINARY,
        std::vector<std::string>{"--role=lb", "--api-orchestrator=" + orchestrator_->Url(),
                                 "--api-url=" + orchestrator_->Url(),
                                 std::string("--environment-group-uuid=") + kGroup,
                                 std::string("--instance-uuid=") + kHost},
        environment);
    // On return the worker holds the services stream, so a delivery has a reader. The other
    // streams are not waited for; a test that depends on one must wait for it itself. A failed
    // ASSERT ends this helper but not the test that called it.
    ASSERT_TRUE(services_->WaitForConnections(1));
  }

  // Delivers `service` and waits for the report of its run (the service's job id is new).
  std::optional<fake::Request> DeliverAndWaitForReport(const json& service) {
    // dump() without an indent puts the whole message on one line, as a data field of an event
    // stream requires. The "message-token" is expected back in the report's x-jwt-token header.
    services_->Push("data: " + json{{"services", {service}}, {"jwt", "message-token"}}.dump() +
                    "\n");
    // The n-th delivery waits for the n-th PUT to /services: the first for one request, the second
    // for two. This pairs a delivery with its own report as long as a run sends one report and
    // every service delivery of a test goes through this helper.
    ++deliveries_;
    return WaitForRequest(*orchestrator_, "PUT", "/services", deliveries_);
  }

  // The run token keeps the name apart from those of other tests: "lb" becomes "0a1b2c3d-lb-" and
  // the token. The same string serves as the replica's container id, as the container's name and
  // as a directory name below the volumes.
  std::string Proxy(const std::string& what) const {
    return "0a1b2c3d-" + what + "-" + run_.token();
  }
  // The worker builds this name itself from the proxy's name; no delivered field holds it, so the
  // suffix here must stay equal to the worker's.
  static std::string Sidecar(const std::string& proxy) { return proxy + "-side-task-envoy-proxy"; }
  fs::path DataDir() const { return dir_ / "data"; }
  // `kind` is the directory of one proxy program, "haproxy" or "nginx", below the volume of the
  // container named `proxy`.
  fs::path ConfigDir(const std::string& proxy, const std::string& kind) const {
    return DataDir() / "volumes" / proxy / kind;
  }

  // The service "web" and the port 8080 match the link that LoadBalancer builds, so the rule fits
  // the link that carries it. Tests vary the public port, the uuid, the domain and the protocol;
  // the uuid doubles as a marker to look for in files and logs.
  static json Rule(int publicPort, const std::string& uuid, const std::string& domain,
                   const std::string& protocol = "tcp") {
    return {{"publicPort", publicPort},     {"servicePort", 8080}, {"serviceId", "web"},
            {"loadBalancerRuleUuid", uuid}, {"domain", domain},    {"protocol", protocol}};
  }

  // A load balancer of `serviceId` with one link to "web" carrying `rules`, and one replica
  // on this host with `ports`.
  json LoadBalancer(const std::string& serviceId, const std::string& jobId,
                    const std::string& proxy, const json& rules,
                    const json& ports = json::array()) const {
    // In these initialiser lists a list of pairs that start with a string becomes a JSON object,
    // and one more pair of braces around it makes an array with that single object. Removing a
    // pair that looks redundant would turn "links", "replicas" or the inner "ports" into an
    // object.
    json service = {{"jobId", jobId},
                    {"serviceUuid", "lb-" + run_.token()},
                    {"serviceId", serviceId},
                    {"serviceName", serviceId},
                    {"environmentUuid", "env-1"},
                    {"workspaceUuid", "ws-1"},
                    {"desiredState", "DEPLOYED"},
                    {"loggerDomain", "logs.g1.example.com"},
                    {"prometheusDomain", "prometheus.g1.example.com"},
                    {"links",
                     {{{"toServiceId", "web"},
                       {"toServicePort", 8080},
                       {"localExposedPort", 7001},
                       {"toServiceProtocol", "tcp"},
                       {"replicas",
                        {{{"containerId", "0a1b2c3d-web-" + run_.token()},
                          {"privateIp", "10.0.0.1"},
                          {"canReceiveTraffic", true},
                          {"ports",
                           {{{"servicePort", 8080},
                             {"serviceMeshPort", 18080},
                             {"protocol", "tcp"},
                             {"isPublic", true}}}}}}},
                       {"loadBalancerRules", rules}}}},
                    {"replicas",
                     {{{"containerId", proxy},
                       {"instanceUuid", kHost},
                       {"desiredState", "DEPLOYED"},
                       {"status", "IN_PROGRESS"},
                       {"ports", ports}}}}};
    // A custom load balancer is described without the "certificates" key, not with an empty list.
    if (serviceId == "load-balancer") {
      service["certificates"] = {{{"domain", certificate_.Domain},
                                  {"certificate", certificate_.Certificate},
                                  {"certkey", certificate_.Certkey}}};
    }
    return service;
  }

  static json Inspect(const std::string& name) { return harness::InspectContainer(name); }
  static bool Running(const std::string& name) { return harness::ContainerRunning(name); }
  // Returns an empty string when there is no such container. The tests compare ids and not names
  // because a re-created container has the old name but a new id.
  std::string Id(const std::string& name) const {
    json inspected = Inspect(name);
    return inspected.is_null() ? "" : inspected["Id"].get<std::string>();
  }

  // Judges the rendered directory as a whole by the checker's exit status, which the text matches
  // of the tests cannot do. The checker's output is printed when it refuses the files.
  void ExpectHaproxyAccepts(const std::string& proxy) {
    auto check = test_support::CheckHaproxyConfig(ConfigDir(proxy, "haproxy").string(),
                                                  (dir_ / "haproxy-check").string());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // Delivers the initialisation message `line`. The initialisation starts the log shipper,
  // whose names are fixed, so only a test that delivered one removes it at tear-down: the
  // tests outside the host-ports lock run beside it and must leave it alone.
  void PushInit(const std::string& line) {
    // Set before the push, so that tear-down removes the shipper even if the test fails right
    // after the message has gone out.
    deliveredInit_ = true;
    init_->Push(line);
  }

  // Members are destroyed in reverse order: the worker's handle goes before the streams and the
  // server it talks to, and the directory with its files goes last.
  TempDir dir_;
  harness::EngineRun run_;
  harness::RegistryAccess registry_;
  std::unique_ptr<fake::FakeOrchestrator> orchestrator_;
  // Optional because a stream comes from the orchestrator, which exists only after SetUp has
  // started it.
  std::optional<fake::Stream> services_, init_, ssh_;
  std::unique_ptr<startup::ChildProcess> worker_;
  openapi::X509Certificate certificate_;
  // The deliveries made so far, which is also the number of PUT requests to /services to wait for.
  size_t deliveries_ = 0;
  bool deliveredInit_ = false;
};

// Three deliveries to one worker: job-1 creates the containers, job-2 repeats the same
// description, and job-3 changes the domain of the rule. The container's id shows whether the
// proxy was replaced, and the count of SIGHUPs shows whether it was told to reload.
TEST_F(LbE2E, ThePlatformLoadBalancerRunsHaproxyAndReloadsItOnlyOnAChange) {
  StartWorker();
  // The initialisation stream names this host's group and instance in its query.
  ASSERT_TRUE(WaitUntil(
      [&] { return CountRequests(*orchestrator_, "GET", "/load-balancers/subscribe") > 0; }));
  // The wait above has already seen the request, so the result is dereferenced without a check.
  // The comparison covers the whole target, including the order of the two query parameters.
  EXPECT_EQ(WaitForRequest(*orchestrator_, "GET", "/load-balancers/subscribe")->target,
            std::string("/load-balancers/subscribe?environmentGroupUuid=") + kGroup +
                "&instanceUuid=" + kHost);

  const std::string lb = Proxy("lb");
  const json www = Rule(80, "rule-www", "www.g1.example.com");
  auto report =
      DeliverAndWaitForReport(LoadBalancer("load-balancer", "job-1", lb, json::array({www})));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Get("x-job-name"), "load_balancer_service_deployment");
  EXPECT_EQ(report->Get("x-job-id"), "job-1");
  EXPECT_EQ(report->Get("x-jwt-token"), "message-token");
  // The comparison is with the whole body, so an additional key, such as an error beside the
  // success, would fail it.
  EXPECT_EQ(json::parse(report->body), (json{{"containerId", lb}, {"success", true}}));
  EXPECT_TRUE(Running(lb));
  EXPECT_TRUE(Running(Sidecar(lb)));
  ExpectHaproxyAccepts(lb);
  // The monitoring services are published on 443 to the platform's addresses only.
  const std::string cfg = ReadFile(ConfigDir(lb, "haproxy") / "haproxy.cfg");
  for (const char* rule :
       {"ec2094ee-6866-42bc-9d14-37fc142f44b7", "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
        "412ea221-903d-4476-8199-72120f6ba666"}) {
    // The line break at the end of the expected text is part of the check: it proves that the list
    // stops after the second address and that no further source is allowed.
    EXPECT_THAT(cfg, HasSubstr(std::string("acl acl_") + rule +
                               "_allowed_networks src 192.0.2.1 198.51.100.7\n"));
  }
  // No field of the delivery names this host; the worker adds it, under the same parent domain as
  // the delivered logger and Prometheus domains.
  EXPECT_THAT(cfg, HasSubstr("hdr_sub(host) -i mimir.g1.example.com"));
  const std::string first = Id(lb);

  // The same description again: no signal, the same container.
  const std::string since = harness::EngineNow();
  ASSERT_TRUE(
      DeliverAndWaitForReport(LoadBalancer("load-balancer", "job-2", lb, json::array({www}))));
  // The report has arrived by now, so the run for job-2 is over and a signal sent by it would be
  // counted.
  EXPECT_EQ(harness::Hangups(lb, since), 0);
  EXPECT_EQ(Id(lb), first);

  // A changed rule: one SIGHUP to the running proxy, which stays.
  ASSERT_TRUE(DeliverAndWaitForReport(LoadBalancer(
      "load-balancer", "job-3", lb, json::array({Rule(80, "rule-www", "web.g1.example.com")}))));
  // `since` still dates from before job-2, so the count spans both deliveries: 0 for the repeated
  // description plus 1 for the changed one.
  EXPECT_EQ(harness::Hangups(lb, since), 1);
  EXPECT_EQ(Id(lb), first);
  EXPECT_THAT(ReadFile(ConfigDir(lb, "haproxy") / "haproxy.cfg"),
              HasSubstr("hdr_sub(host) -i web.g1.example.com"));
  ExpectHaproxyAccepts(lb);
}

// The second delivery changes two things at once, the rule's domain and the sidecar's ports. The
// new domain alone would rewrite haproxy.cfg and send a SIGHUP, so an unchanged file and no signal
// show that the sidecar's failure ended the run before it reached the proxy.
TEST_F(LbE2E, ASidecarFailureIsReportedAndLeavesTheProxyUntouched) {
  StartWorker();
  const std::string lb = Proxy("lb");
  const json www = Rule(80, "rule-www", "www.g1.example.com");
  ASSERT_TRUE(
      DeliverAndWaitForReport(LoadBalancer("load-balancer", "job-1", lb, json::array({www}))));
  const std::string proxyId = Id(lb);
  // Id returns an empty string for a missing container, and two empty strings would make the
  // comparison at the end pass without any proxy.
  ASSERT_FALSE(proxyId.empty());
  const std::string cfg = ReadFile(ConfigDir(lb, "haproxy") / "haproxy.cfg");

  // The sidecar must now publish a host port another container holds.
  const int taken = harness::FreeHostPort();
  // Docker binds a published port when it starts the container, so the port is held once this
  // command has succeeded. If the command failed unnoticed, the port would stay free and the
  // sidecar could start after all.
  ASSERT_EQ(
      harness::Docker({"run", "-d", "--name", "holder-" + run_.token(), "--label", run_.Label(),
                       "-p", std::to_string(taken) + ":9999", registry_.marketplace + "/service:1"})
          .status,
      0);
  // The mesh port is what the sidecar publishes on the host, so it is this value, not the service
  // port, that must be the occupied one. The outer braces make an array with one port object.
  const json ports = {
      {{"servicePort", 9999}, {"serviceMeshPort", taken}, {"protocol", "tcp"}, {"isPublic", true}}};
  const std::string since = harness::EngineNow();
  auto report = DeliverAndWaitForReport(
      LoadBalancer("load-balancer", "job-2", lb,
                   json::array({Rule(80, "rule-www", "web.g1.example.com")}), ports));
  ASSERT_TRUE(report.has_value());
  const json body = json::parse(report->body);
  EXPECT_EQ(body["success"], false);
  // The error must name the port in conflict, which ties the failure to the holder's port and not
  // to some other fault of the run.
  EXPECT_THAT(body["error"].get<std::string>(), HasSubstr(std::to_string(taken)));
  EXPECT_EQ(report->Get("x-job-name"), "load_balancer_service_deployment");
  // The file still holds the domain from job-1, compared byte for byte with the copy taken before
  // the failing delivery.
  EXPECT_EQ(ReadFile(ConfigDir(lb, "haproxy") / "haproxy.cfg"), cfg);
  EXPECT_EQ(harness::Hangups(lb, since), 0);
  EXPECT_EQ(Id(lb), proxyId);
}

TEST_F(LbE2E, ACustomLoadBalancerRunsNginxBesideItsSidecar) {
  StartWorker();
  const std::string clb = Proxy("clb");
  // This proxy uses the host's network, as checked below, so nginx binds the public ports on the
  // host itself and fixed numbers could already be in use. One rule is UDP and the other takes the
  // default TCP; both have an empty domain.
  auto report = DeliverAndWaitForReport(
      LoadBalancer("custom-load-balancer", "job-1", clb,
                   json::array({Rule(harness::FreeHostPort(), "rule-game", "", "udp"),
                                Rule(harness::FreeHostPort(), "rule-db", "")})));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::parse(report->body), (json{{"containerId", clb}, {"success", true}}));
  EXPECT_TRUE(Running(clb));
  EXPECT_TRUE(Running(Sidecar(clb)));
  EXPECT_EQ(Inspect(clb)["HostConfig"]["NetworkMode"], "host");
  const fs::path conf = ConfigDir(clb, "nginx") / "nginx.conf";
  const std::string text = ReadFile(conf);
  EXPECT_THAT(text, HasSubstr("proxy_pass "));
  // The monitoring services belong to the platform's own load balancer and must not appear in the
  // configuration of a custom one.
  EXPECT_THAT(text, Not(HasSubstr("monitoring")));
  auto check = test_support::CheckNginxConfig(conf.string(), (dir_ / "nginx-check").string());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Values haproxy or nginx would refuse, or that would open the monitoring services to every
// source, are left out one by one: the run succeeds and the checker accepts the files.
TEST_F(LbE2E, OneBadValueLeavesOutOnlyItself) {
  // Replaces the answer from SetUp, and does so before the worker starts, so the worker cannot
  // have read the good list first. Of the three entries only the middle one is usable.
  orchestrator_->Route("GET", "/v1/config/publicIps",
                       fake::Reply::Json(R"({"ips": ["", "192.0.2.1", null]})"));
  StartWorker();
  const std::string lb = Proxy("lb");
  json service = LoadBalancer("load-balancer", "job-1", lb,
                              json::array({Rule(80, "rule-www", "www.g1.example.com")}));
  // A second link to the same service, port and protocol as the first. Only its local port and its
  // rule are new, and the marker "rule-again" must be missing from the files below.
  json again = service["links"][0];
  again["localExposedPort"] = 7002;
  again["loadBalancerRules"] = json::array({Rule(80, "rule-again", "again.g1.example.com")});
  // Copied from `again`, so it keeps the TCP protocol that the expected log line names. Its domain
  // equals the `prometheusDomain` of the service, and its target carries the name of a monitoring
  // service.
  json prometheus = again;
  prometheus["toServiceId"] = "monitoring-prometheus";
  prometheus["toServicePort"] = 9090;
  prometheus["localExposedPort"] = 9091;
  prometheus["loadBalancerRules"] =
      json::array({Rule(443, "rule-prometheus", "prometheus.g1.example.com")});
  service["links"].push_back(again);
  service["links"].push_back(prometheus);
  // A certificate whose key belongs to another one.
  const auto foreign = test_support::SelfSignedCertificate("foreign.g1.example.com", dir_.path());
  // Certificate and key are each well-formed; only a comparison of the two reveals that they do
  // not belong together.
  service["certificates"].push_back({{"domain", foreign.Domain},
                                     {"certificate", foreign.Certificate},
                                     {"certkey", certificate_.Certkey}});

  auto report = DeliverAndWaitForReport(service);
  ASSERT_TRUE(report.has_value());
  // The run counts as a success although the message held bad addresses, links and a bad
  // certificate; what was left out shows in the log, not in the report.
  EXPECT_EQ(json::parse(report->body), (json{{"containerId", lb}, {"success", true}}));
  ExpectHaproxyAccepts(lb);
  const std::string cfg = ReadFile(ConfigDir(lb, "haproxy") / "haproxy.cfg");
  for (const char* rule :
       {"ec2094ee-6866-42bc-9d14-37fc142f44b7", "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d",
        "412ea221-903d-4476-8199-72120f6ba666"}) {
    // The line break right after the address shows that the empty and the null entry left nothing
    // behind in the list.
    EXPECT_THAT(cfg,
                HasSubstr(std::string("acl acl_") + rule + "_allowed_networks src 192.0.2.1\n"));
  }
  for (const char* gone : {"rule-again", "rule-prometheus", "foreign.g1.example.com"}) {
    // Both files are searched as one text, since a left-out certificate could still be named in
    // the certificate list while haproxy.cfg is free of it.
    EXPECT_THAT(cfg + ReadFile(ConfigDir(lb, "haproxy") / "crt-list.txt"), Not(HasSubstr(gone)))
        << gone;
  }
  EXPECT_TRUE(worker_->WaitForStderr(
      "[HAPROXY] Skipping ssl cert for domain foreign.g1.example.com: private key does not "
      "match certificate"));
  EXPECT_TRUE(worker_->WaitForStderr("[SERVICE] Skipping link to monitoring-prometheus 9090/tcp"));

  const std::string clb = Proxy("clb");
  // Both rules get this one port, so the protocol alone decides whether they collide.
  const int port = harness::FreeHostPort();
  // "" and "tcp" are the same protocol to nginx.
  report = DeliverAndWaitForReport(
      LoadBalancer("custom-load-balancer", "job-2", clb,
                   json::array({Rule(port, "rule-db", "", ""), Rule(port, "rule-db-again", "")})));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::parse(report->body), (json{{"containerId", clb}, {"success", true}}));
  const fs::path conf = ConfigDir(clb, "nginx") / "nginx.conf";
  auto check = test_support::CheckNginxConfig(conf.string(), (dir_ / "nginx-check").string());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The first rule in the message keeps the port and the later one is skipped, so the order of the
  // two rules in the delivery matters here.
  EXPECT_TRUE(worker_->WaitForStderr("[NGINX] Skipping rule \"rule-db-again\" of link web"));
}

// The same initialisation message is pushed twice: the first run fails in the agent, the second
// succeeds. The SSH part follows on the same worker, after the initialisation stream has been
// closed.
TEST_F(LbE2E, InitReportsTheAgentAndSshAccessesFollowTheirDuration) {
  // The agent's launch script fails on its first call and records every call.
  const fs::path calls = dir_ / "agent.calls";
  const fs::path agent = AgentFailingOnce(dir_, calls);
  // The empty value switches the agent back on, as it comes before the default "1". The public key
  // is given so that the success report has a known value to compare with.
  StartWorker({"IGNORE_RUN_SPIRE_AGENT=", "SPIRE_AGENT_LAUNCH_SCRIPT=" + agent.string(),
               "WIREGUARD_PUBLIC_KEY=lb-public-key"});
  const std::string init = "data: " +
                           json{{"instance",
                                 {{"status", "PENDING"},
                                  {"id", "job-init"},
                                  {"parentJobId", "parent-job"},
                                  {"parentJobName", "load_balancer_creation"},
                                  {"environmentGroupUuid", kGroup},
                                  {"instanceUuid", kHost}}},
                                {"jwt", "init-token"}}
                               .dump() +
                           "\n";
  PushInit(init);
  auto failed = WaitForRequest(*orchestrator_, "PUT", "/load-balancers");
  ASSERT_TRUE(failed.has_value());
  json body = json::parse(failed->body);
  EXPECT_EQ(body["jobId"], "job-init");
  EXPECT_EQ(body["parentJobName"], "load_balancer_creation");
  EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("agent down"));
  // A failure is marked by the error alone: the body has neither a "success" set to false nor a
  // public key. This differs from the report of a service deployment, which sends both success and
  // error.
  EXPECT_FALSE(body.contains("success"));
  EXPECT_FALSE(body.contains("wireguardPublicKey"));
  EXPECT_TRUE(worker_->WaitForStderr("Spire Agent Error: "));

  // The job id is the same as before, so this also shows that a failed initialisation is run again
  // and not dropped as a repeat.
  PushInit(init);
  // The failed report stays among the recorded requests, so the answer to the second push is
  // request number 2.
  auto done = WaitForRequest(*orchestrator_, "PUT", "/load-balancers", 2);
  ASSERT_TRUE(done.has_value());
  body = json::parse(done->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["wireguardPublicKey"], "lb-public-key");
  EXPECT_EQ(body["jwt"], "init-token");
  // A finished initialisation needs no more messages, so the worker is expected to drop this
  // subscription; the SSH stream stays in use below.
  EXPECT_TRUE(init_->WaitUntilClosed());
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", "/services/relocate-empty-replicas"), 0u);
  // The log shipper runs behind its sidecar before the success is reported.
  const std::string shipper = LogShipperName(kGroup, kHost);
  EXPECT_TRUE(harness::ContainerRunning(shipper));
  EXPECT_TRUE(harness::ContainerRunning(shipper + "-side-task-envoy-proxy"));
  EXPECT_TRUE(worker_->WaitForStderr("[VectorClient] Start container " + shipper));

  // SSH: open the unopened, close the expired, write only the access inside its duration.
  auto access = [](const std::string& uuid, json opened, int minutes, json closed) {
    // The eight characters in `uuid` begin the access id and also end the public key, so a key
    // line found in the file can be traced to its access.
    return json{{"serviceSshUuid", uuid + "-0000-4000-8000-000000000000"},
                {"serviceUuid", "svc-1"},
                {"publicKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + uuid},
                {"publicIp", "203.0.113.9"},
                {"containerId", "0a1b2c3d-web-00000001"},
                {"instancePrivateIp", "10.0.0.5"},
                {"command", "/bin/sh"},
                {"openedAt", opened},
                {"durationMinutes", minutes},
                {"closedAt", closed}};
  };
  // Five minutes into a duration of thirty, so an access opened then has about 25 minutes left,
  // ample time for the test.
  const std::string recently = Time::Now().Add(-std::chrono::minutes(5)).Format();
  // One access for each case: aaaa1111 has no opening time and must be opened, bbbb2222 is open
  // and inside its duration, cccc3333 would still be inside it but is already closed, and dddd4444
  // was opened at a fixed past time and has expired without being closed.
  ssh_->Push(
      "data: " +
      json{{"ssh",
            {access("aaaa1111", nullptr, 30, nullptr), access("bbbb2222", recently, 30, nullptr),
             access("cccc3333", recently, 30, recently),
             access("dddd4444", "2026-01-01T10:00:00Z", 30, nullptr)}},
           {"jwt", "ssh-token"}}
          .dump() +
      "\n");
  // The path is built from the service uuid, the container id, the action and the full id of the
  // access.
  auto opened = WaitForRequest(*orchestrator_, "PUT",
                               "/ssh/svc-1/0a1b2c3d-web-00000001/open/"
                               "aaaa1111-0000-4000-8000-000000000000");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Get("x-jwt-token"), "ssh-token");
  EXPECT_TRUE(WaitForRequest(*orchestrator_, "PUT",
                             "/ssh/svc-1/0a1b2c3d-web-00000001/close/"
                             "dddd4444-0000-4000-8000-000000000000"));
  const fs::path keys = DataDir() / "ssh" / "dev_authorized_keys";
  // Once mapping.json exists the key file is read without another wait, so the test relies on the
  // worker writing the keys no later than the mapping.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "ssh" / "mapping.json"); }));
  const std::string lines = ReadFile(keys);
  // The from= option makes sshd accept the key only from the public address given in the access.
  EXPECT_THAT(lines,
              HasSubstr("from=\"203.0.113.9\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIbbbb2222"));
  for (const char* left : {"aaaa1111", "cccc3333", "dddd4444"}) {
    EXPECT_THAT(lines, Not(HasSubstr(left)));
  }
  // The closing quote right after the eight characters shows that the mapping holds the shortened
  // id, not the full uuid of the access.
  EXPECT_THAT(ReadFile(DataDir() / "ssh" / "mapping.json"), HasSubstr("\"sshUuid\":\"bbbb2222\""));
}

}  // namespace
}  // namespace kestovan::e2e
