// The instance role end to end: deploys, redeliveries, changes, removals, pauses, micro
// virtual machines, cron and database entries, volume runs and the host clients, through the
// worker binary (fixture in instance_e2e.hpp).
#include "instance_e2e.hpp"

#include <gmock/gmock.h>

namespace kestovan::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(InstanceE2E, DeployRedeliverChangeAndRemoveAReplica) {
  const std::string web = Replica("web");
  const std::string elsewhere = Replica("elsewhere");
  json service = Service("job-1", web);
  service["replicas"][0]["ports"] = {{{"servicePort", 8080},
                                      {"serviceMeshPort", harness::FreeHostPort()},
                                      {"protocol", "tcp"},
                                      {"isPublic", false}}};
  service["replicas"].push_back(
      {{"containerId", elsewhere}, {"instanceUuid", kOtherInstance}, {"desiredState", "DEPLOYED"}});
  service["healthChecks"] = json::array({HealthCheck("ready", {"true"}, 3)});
  service["sideTasks"] = {{{"uuid", "st-1"},
                           {"name", "helper"},
                           {"docker", {{"image", ServiceImage()}, {"imageVersion", "1"}}},
                           {"isLongLived", true},
                           {"isPreStart", false},
                           {"isPostStart", true},
                           {"cpuLimit", 0},
                           {"memoryLimitMiB", 0}}};
  const std::string helper = web + "-side-task-helper";
  StartWorker();

  // Deploy: the container, its sidecar, network, files and one success report.
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "job-1");
  EXPECT_EQ(reports[0].second, (json{{"containerId", web}, {"success", true}}));
  auto request = WaitForRequest(*orchestrator_, "PUT", "/services");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Get("x-job-name"), "service_deployment");
  EXPECT_EQ(request->Get("x-jwt-token"), "message-token");

  json inspected = Inspect(web);
  ASSERT_FALSE(inspected.is_null());
  EXPECT_TRUE(inspected["State"]["Running"].get<bool>());
  EXPECT_EQ(inspected["Config"]["Image"], ServiceImage() + ":1");
  EXPECT_EQ(inspected["Config"]["Labels"]["io.kestovan.main-container-id"], web);
  EXPECT_EQ(inspected["Config"]["Labels"]["io.kestovan.managed"], "true");
  EXPECT_THAT(inspected["Config"]["Env"].dump(), HasSubstr("GREETING=hello"));
  EXPECT_TRUE(inspected["NetworkSettings"]["Networks"].contains(web));
  EXPECT_TRUE(NetworkExists(web));
  EXPECT_TRUE(Running(web + "-side-task-envoy-proxy"));
  EXPECT_TRUE(WaitUntil([&] { return Running(helper); }));
  EXPECT_EQ(ReadFile(DataDir() / "containers" / web / "jobId"), "job-1\n");
  // The periodic checks run and report each probe.
  auto probe = WaitForRequest(*orchestrator_, "PUT", "/services/health-check");
  ASSERT_TRUE(probe.has_value());
  json probed = json::parse(probe->body);
  EXPECT_EQ(probed["containerId"], web);
  EXPECT_EQ(probed["healthCheckStatus"]["name"], "ready");
  EXPECT_EQ(probed["healthCheckStatus"]["success"], true);
  EXPECT_FALSE(ReadFile(DataDir() / "containers" / web / "hash").empty());
  EXPECT_TRUE(Inspect(elsewhere).is_null()) << "a replica of another instance is not touched";
  const std::string engineId = inspected["Id"];

  // The same state again, now shown as done: nothing re-created, nothing reported.
  service["replicas"][0]["status"] = "DONE";
  service["replicas"][0]["success"] = true;
  ASSERT_TRUE(DeliverUntil(json::array({service}), [&] {
    return worker_->WaitForStderr("[SERVICE] Trying to load docker image", 2, 100ms);
  }));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Inspect(web)["Id"], engineId);

  // A changed configuration under a new job: re-created, one report under that job.
  StartWorker();
  json changed = Service("job-2", web, "changed");
  changed["replicas"][0]["ports"] = service["replicas"][0]["ports"];
  changed["sideTasks"] = service["sideTasks"];
  Deliver(json::array({changed}));
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }, 60s));
  reports = Reports();
  EXPECT_EQ(reports[1].first, "job-2");
  EXPECT_EQ(reports[1].second, (json{{"containerId", web}, {"success", true}}));
  inspected = Inspect(web);
  ASSERT_FALSE(inspected.is_null());
  EXPECT_NE(inspected["Id"], engineId);
  EXPECT_THAT(inspected["Config"]["Env"].dump(), HasSubstr("GREETING=changed"));
  EXPECT_EQ(ReadFile(DataDir() / "containers" / web / "jobId"), "job-2\n");

  // The replica leaves the message: container, sidecar, network, volumes and metadata go.
  fs::create_directories(DataDir() / "volumes" / web / "data");
  ASSERT_TRUE(DeliverUntil(json::array(), [&] { return Inspect(web).is_null(); }));
  EXPECT_TRUE(WaitUntil([&] { return Inspect(web + "-side-task-envoy-proxy").is_null(); }));
  EXPECT_TRUE(WaitUntil([&] { return Inspect(helper).is_null(); }));
  EXPECT_TRUE(WaitUntil([&] { return !NetworkExists(web); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(DataDir() / "volumes" / web); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(DataDir() / "containers" / web); }));
  EXPECT_EQ(Reports().size(), 2u);
}

// A message that does not decode, or that is no object (a null would otherwise read as a state
// without services), is logged without its secrets and removes nothing.
TEST_F(InstanceE2E, AnUndecodableMessageAfterADeployRemovesNothing) {
  const std::string web = Replica("web");
  ASSERT_NO_FATAL_FAILURE(StartAndDeploy(web));

  const std::string payloads[] = {
      R"({"services": [{"replicas": "not a list"}], "jwt": "secret-jwt"})", "null"};
  for (size_t i = 0; i < std::size(payloads); ++i) {
    services_->Push("data: " + payloads[i] + "\n");
    ASSERT_TRUE(worker_->WaitForStderr("[SSE] Failed to unmarshal event: ", i + 1)) << payloads[i];
  }
  EXPECT_TRUE(Running(web));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(Running(web));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("secret-jwt")));
}

// Variables without a name (a link that names none, a secret variable without a key) stay out
// of the environment, which the engine would refuse; an engine error that quotes a secret is
// logged and reported masked.
TEST_F(InstanceE2E, NamelessVariablesStayOutAndEngineErrorsHideTheSecrets) {
  const std::string web = Replica("web");
  orchestrator_->Route("POST", "/secrets",
                       fake::Reply::Json(json{{"decryptedSecrets",
                                               {{"s-unnamed", {{"value", "clear-unnamed-value"}}},
                                                {"s-token", {{"value", "clear-token-value"}}}}}}
                                             .dump()));
  json service = Service("job-1", web);
  service["links"] = {{{"toServicePort", 5432},
                       {"localExposedPort", 15432},
                       {"toServiceId", "db"},
                       {"toServiceProtocol", "tcp"},
                       {"replicas", json::array()}}};
  service["sensitiveEnvironmentVariables"] = json::array();
  for (const auto& [key, uuid] : {std::pair{"", "s-unnamed"}, std::pair{"TOKEN", "s-token"}}) {
    service["sensitiveEnvironmentVariables"].push_back(
        {{"key", key}, {"secretUuid", uuid}, {"encryptedValues", {{"value", "sealed"}}}});
  }
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
  EXPECT_EQ(Reports()[0].second, (json{{"containerId", web}, {"success", true}}));
  ASSERT_TRUE(Running(web));
  std::vector<std::string> env = Inspect(web)["Config"]["Env"];
  for (const auto& entry : env) EXPECT_FALSE(entry.starts_with("=")) << entry;
  EXPECT_THAT(env, ::testing::Contains("TOKEN=clear-token-value"));

  // A command the engine cannot run, filled with the secret.
  service["jobId"] = "job-2";
  service["serviceConfiguration"]["docker"]["command"] = R"(["/no/such/%TOKEN%"])";
  ASSERT_TRUE(DeliverUntil(json::array({service}), [&] { return Reports().size() >= 2; }));
  EXPECT_EQ(Reports()[1].second["success"], false);
  EXPECT_THAT(Reports()[1].second.value("error", ""), HasSubstr("/no/such/****"));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("[Docker] A secret variable of service svc-" + run_.token() +
                                     " has no name, left out of the environment"));
  for (const auto& request : orchestrator_->Requests()) {
    EXPECT_THAT(request.body, ::testing::Not(HasSubstr("clear-token-value"))) << request.Path();
  }
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("clear-token-value")));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("clear-unnamed-value")));
}

TEST_F(InstanceMicroVME2E, AMicroVMReplicaRunsUnderIncusBehindItsSidecar) {
  const std::string vm = MicroVMName();
  json service = MicroVMService("job-1");
  service["cpuLimit"] = 1;
  service["ports"] = {{{"servicePort", 8080}, {"protocol", "tcp"}, {"isPublic", false}}};
  service["links"] = {{{"toServicePort", 5432},
                       {"localExposedPort", 15432},
                       {"toServiceId", "db"},
                       {"toServiceProtocol", "tcp"},
                       {"replicas", json::array()}}};
  StartWorkerWithIncus();

  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 120s));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, (json{{"containerId", vm}, {"success", true}}));

  auto shown = lxd_peer::Lxc({"query", "/1.0/instances/" + vm});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const json instance = json::parse(shown.out);
  EXPECT_EQ(instance["status"], "Running");
  EXPECT_EQ(instance["config"]["limits.cpu"], "1");
  EXPECT_EQ(instance["config"]["user.kestovan.service-uuid"], "svc-" + run_.token());
  EXPECT_EQ(instance["config"]["user.kestovan.instance-uuid"], kInstance);
  EXPECT_TRUE(fs::is_empty(dir_ / "downloads"));
  // The sidecar runs on the engine; the machine's outbound port reaches it through a device.
  const json sidecar = Inspect(vm + "-side-task-envoy-proxy");
  ASSERT_FALSE(sidecar.is_null());
  const std::string envoyIp = sidecar["NetworkSettings"]["Networks"][vm]["IPAddress"];
  EXPECT_EQ(instance["devices"]["envoy-tcp"]["connect"], "tcp:" + envoyIp + ":15432");
  EXPECT_EQ(instance["devices"]["vector"]["listen"], "tcp:127.0.0.2:6000");
  // The sidecar may reach the machine's service port.
  const json state = json::parse(lxd_peer::Lxc({"query", "/1.0/instances/" + vm + "/state"}).out);
  std::string vmIp;
  for (const json& address : state["network"]["eth0"]["addresses"]) {
    if (address["family"] == "inet") vmIp = address["address"];
  }
  ASSERT_FALSE(vmIp.empty());
  const json acl = json::parse(lxd_peer::Lxc({"query", "/1.0/network-acls/bridge-acl"}).out);
  (void)lxd_peer::Lxc(
      {"network", "acl", "rule", "remove", "bridge-acl", "ingress", "destination=" + vmIp});
  json rules = json::array();
  for (const json& rule : acl["ingress"]) {
    if (rule["destination"] == vmIp) rules.push_back(rule);
  }
  // The daemon leaves the empty fields out.
  EXPECT_EQ(rules, json::array({{{"action", "allow"},
                                 {"destination", vmIp},
                                 {"destination_port", "8080"},
                                 {"protocol", "tcp"},
                                 {"source", envoyIp},
                                 {"state", "enabled"}}}));
}

// A paused micro virtual machine has no container on the engine: its machine is stopped and
// kept with its storage, and one that was never made counts as stopped.
TEST_F(InstanceMicroVME2E, APausedMicroVMReplicaIsStoppedAndKeptUnderIncus) {
  const std::string vm = MicroVMName();
  auto delivery = [&](const std::string& jobId, const std::string& desiredState) {
    json service = MicroVMService(jobId);
    service["desiredState"] = desiredState;
    service["replicas"][0]["desiredState"] = desiredState;
    return json::array({service});
  };
  auto instance = [&] { return lxd_peer::Lxc({"query", "/1.0/instances/" + vm}); };
  StartWorkerWithIncus();

  Deliver(delivery("job-0", "PAUSED"));
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }, 60s));
  EXPECT_EQ(Reports()[0].second, (json{{"containerId", vm}, {"success", true}}));
  EXPECT_NE(instance().status, 0) << "a pause makes no machine";

  Deliver(delivery("job-1", "DEPLOYED"));
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }, 120s));
  ASSERT_EQ(json::parse(instance().out)["status"], "Running");

  ASSERT_TRUE(DeliverUntil(delivery("job-2", "PAUSED"), [&] { return Reports().size() == 3; }));
  const auto reports = Reports();
  EXPECT_EQ(reports[2].first, "job-2");
  EXPECT_EQ(reports[2].second, (json{{"containerId", vm}, {"success", true}}));
  const auto paused = instance();
  ASSERT_EQ(paused.status, 0) << "the machine is kept: " << paused.err;
  EXPECT_EQ(json::parse(paused.out)["status"], "Stopped");
  EXPECT_EQ(StopWorker().status, 0);
}

// The stop ends the run's checks: their failure is the stop's doing, so nothing is reported.
TEST_F(InstanceE2E, ARunInItsStartupChecksKeepsItsContainerFromTheCleanupUntilTheStopEndsIt) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  // Fails for about ten seconds, holding the replica's key all along.
  service["healthChecks"] = json::array({HealthCheck("never", {"false"}, 10)});
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return Running(web); }, 60s));

  Deliver(json::array());
  ASSERT_TRUE(worker_->WaitForStderr("[Cleanup] Container " + web + " is in progress"));
  EXPECT_TRUE(Running(web));

  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(Reports().empty());
  EXPECT_THAT(stopped.err, HasSubstr("[SERVICE] Container " + web +
                                     " failed health checks: health check never failed"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("still running after")));
}

TEST_F(InstanceE2E, AVolumeBackupIsScheduledOnceAndLeavesWithItsService) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  service["volumes"] = json::array({ScheduledVolumeRunningNothing()});
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(
      worker_->WaitForStderr("[Backup] Register cron backup for " + web + " and volume data"));
  ASSERT_TRUE(WaitUntil([&] { return Running(web); }, 60s));

  // Delivered again unchanged, then without the service (sent again until the clean-up finds
  // the replica free): the replica goes, and the schedule was registered once.
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        Deliver(json::array());
        return WaitUntil([&] { return Inspect(web).is_null(); }, 3s);
      },
      60s));
  auto stopped = StopWorker();
  size_t registrations = 0;
  for (size_t at = stopped.err.find("[Backup] Register cron backup"); at != std::string::npos;
       at = stopped.err.find("[Backup] Register cron backup", at + 1)) {
    ++registrations;
  }
  EXPECT_EQ(registrations, 1u) << stopped.err;
}

TEST_F(InstanceE2E, InitSshAndTopologyThroughTheHostClients) {
  // The agent's launch script fails on its first call and records every call.
  const fs::path calls = dir_ / "agent.calls";
  const fs::path agent = AgentFailingOnce(dir_, calls);
  StartWorker({"IGNORE_RUN_SPIRE_AGENT=", "SPIRE_AGENT_LAUNCH_SCRIPT=" + agent.string(),
               "WIREGUARD_PUBLIC_KEY=host-public-key"});
  const std::string init = "data: " +
                           json{{"instance",
                                 {{"status", "PENDING"},
                                  {"id", "job-init"},
                                  {"parentJobId", "parent-job"},
                                  {"environmentGroupUuid", kGroup},
                                  {"instanceUuid", kInstance}}},
                                {"jwt", "init-token"}}
                               .dump() +
                           "\n";

  // A failed agent start: one failure report, and the subscription stays.
  PushInit(init);
  auto failed = WaitForRequest(*orchestrator_, "PUT", "/instances");
  ASSERT_TRUE(failed.has_value());
  json body = json::parse(failed->body);
  EXPECT_EQ(body["jobId"], "job-init");
  EXPECT_EQ(body["parentJobId"], "parent-job");
  EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("agent down"));
  EXPECT_FALSE(body.contains("success"));
  EXPECT_FALSE(body.contains("wireguardPublicKey"));

  // The next delivery succeeds: the report with the key, worker ready, the stream ends.
  PushInit(init);
  auto done = WaitForRequest(*orchestrator_, "PUT", "/instances", 2);
  ASSERT_TRUE(done.has_value());
  body = json::parse(done->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["wireguardPublicKey"], "host-public-key");
  EXPECT_EQ(body["jwt"], "init-token");
  auto ready = WaitForRequest(*orchestrator_, "PUT", "/services/relocate-empty-replicas");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->Get("x-jwt-token"), "init-token");
  EXPECT_TRUE(init_->WaitUntilClosed());
  EXPECT_TRUE(worker_->WaitForStderr(
      "[INIT_INSTANCE] Job completed successfully, stopping instance message listener"));
  // The log shipper runs behind its sidecar before the success is reported.
  const std::string shipper = LogShipperName(kGroup, kInstance);
  EXPECT_TRUE(harness::ContainerRunning(shipper));
  EXPECT_TRUE(harness::ContainerRunning(shipper + "-side-task-envoy-proxy"));
  EXPECT_TRUE(worker_->WaitForStderr("[VectorClient] Start container " + shipper));
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", "/instances"), 2u);

  // SSH: only the access opened and not closed reaches the relay files.
  auto access = [](const std::string& uuid, json opened, json closed) {
    return json{{"serviceSshUuid", uuid + "-0000-4000-8000-000000000000"},
                {"publicKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + uuid},
                {"containerId", "0a1b2c3d-web-00000001"},
                {"instancePrivateIp", "10.0.0.5"},
                {"command", "/bin/sh"},
                {"openedAt", opened},
                {"closedAt", closed}};
  };
  ssh_->Push("data: " +
             json{{"ssh",
                   {access("aaaa1111", "2026-01-01T10:00:00Z", nullptr),
                    access("bbbb2222", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z")}},
                  {"jwt", "ssh-token"}}
                 .dump() +
             "\n");
  const fs::path keys = DataDir() / "ssh" / "dev_authorized_keys";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "ssh" / "mapping.json"); }));
  EXPECT_THAT(ReadFile(keys), HasSubstr("aaaa1111"));
  EXPECT_THAT(ReadFile(keys), ::testing::Not(HasSubstr("bbbb2222")));
  EXPECT_THAT(ReadFile(DataDir() / "ssh" / "mapping.json"), HasSubstr("\"sshUuid\":\"aaaa1111\""));

  // Topology: the overlay is switched off here; the agent is reset when the servers changed.
  topology_->Push("data: " + json{{"serverInstances", json::array()}}.dump() + "\n");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "spire-server-info.yml"); }));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(calls).find("call reset") != std::string::npos; }));
}

// The agent reset after a change of the servers fails; the next delivery of the same topology
// resets again, and the one after that has nothing left to do.
TEST_F(InstanceE2E, AFailedAgentResetIsRetriedAtTheNextIdenticalTopology) {
  const fs::path calls = dir_ / "agent.calls";
  const fs::path agent = AgentFailingOnce(dir_, calls);
  fs::create_directories(DataDir());  // where the server info file goes; made by no init here
  StartWorker({"IGNORE_RUN_SPIRE_AGENT=", "SPIRE_AGENT_LAUNCH_SCRIPT=" + agent.string()});
  const std::string topology =
      "data: " +
      json{{"serverInstances",
            json::array({{{"privateIp", "10.0.0.1"}, {"wireguardPublicKey", "server-key"}}})}}
          .dump() +
      "\n";
  topology_->Push(topology);
  ASSERT_TRUE(worker_->WaitForStderr("[TOPOLOGY] Error running spireAgent: "));
  topology_->Push(topology);
  ASSERT_TRUE(worker_->WaitForStderr("[SPIRE] Force reset spire agent", 2));
  topology_->Push(topology);
  ASSERT_TRUE(worker_->WaitForStderr("[Wireguard] Ignoring wireguard run command", 3));
  EXPECT_EQ(StopWorker().status, 0);  // the third delivery has been handled then
  EXPECT_EQ(ReadLines(calls), (std::vector<std::string>{"call reset", "call reset"}));
}

TEST_F(InstanceE2E, AHungStartupCheckIsEndedByItsTimeOut) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  // Two attempts of a command that would run for ten minutes, each cut after two seconds.
  service["healthChecks"] = json::array({HealthCheck("hangs", {"sleep", "600"}, 2)});
  StartWorker();
  const auto started = std::chrono::steady_clock::now();
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_EQ(Reports()[0].second,
            (json{{"containerId", web}, {"success", false}, {"error", "Health checks failed"}}));
  EXPECT_EQ(StopWorker().status, 0);
}

// A check refers to the service's variables as its probes do: the start-up checks of a
// re-created replica run it with them filled in, and the log shows it as declared, since a
// filled value may be a secret.
TEST_F(InstanceE2E, AStartupCheckRunsItsCommandWithTheVariablesFilledIn) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  service["healthChecks"] =
      json::array({HealthCheck("greets", {"test", "%GREETING%", "=", "hello"}, 1)});
  StartWorker();
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
  EXPECT_EQ(Reports()[0].second, (json{{"containerId", web}, {"success", true}}));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("[HealthCheck] Executing command in container " + web +
                                     ": [test %GREETING% = hello]"));
  EXPECT_THAT(stopped.err, Not(HasSubstr("[test hello = hello]")));
}

TEST_F(InstanceE2E, APausedReplicaLosesItsContainerNetworkAndVolumesAndIsReported) {
  const std::string web = Replica("web");
  ASSERT_NO_FATAL_FAILURE(StartAndDeploy(web));
  fs::create_directories(DataDir() / "volumes" / web / "data");

  json paused = Service("job-2", web);
  paused["desiredState"] = "PAUSED";
  paused["replicas"][0]["desiredState"] = "PAUSED";
  ASSERT_TRUE(DeliverUntil(json::array({paused}), [&] { return Reports().size() == 2; }));
  EXPECT_TRUE(Inspect(web).is_null());
  EXPECT_FALSE(NetworkExists(web));
  EXPECT_FALSE(fs::exists(DataDir() / "volumes" / web));
  auto reports = Reports();
  EXPECT_EQ(reports[1].first, "job-2");
  EXPECT_EQ(reports[1].second, (json{{"containerId", web}, {"success", true}}));
  EXPECT_EQ(StopWorker().status, 0);
}

// A cron entry runs its container once: its start and its end are reported, a redelivery of
// the entry re-creates nothing (the exited container's end is reported again instead, as for an
// end the listener missed), and an entry shown "DONE" starts nothing at all.
TEST_F(InstanceE2E, ACronEntryRunsOnceAndReportsItsStartAndEnd) {
  const std::string cron = Replica("job-cron");
  json service = CronService("job-7", {{"containerId", cron}, {"status", "IN_PROGRESS"}});
  service["serviceConfiguration"]["docker"]["command"] = R"(["sh","-c","exit 3"])";
  const std::string base = "/services/svc-" + run_.token() + "/" + cron;
  orchestrator_->Route("PUT", base + "/start-container-cron",
                       fake::Reply::Status("204 No Content"));
  orchestrator_->Route("PUT", base + "/done-container-cron", fake::Reply::Status("204 No Content"));
  StartWorker();

  Deliver(json::array({service}));
  auto started = WaitForRequest(*orchestrator_, "PUT", base + "/start-container-cron");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Get("x-job-id"), "job-7");
  auto ended = WaitForRequest(*orchestrator_, "PUT", base + "/done-container-cron");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Get("x-job-id"), "job-7");
  EXPECT_EQ(ended->Get("x-jwt-token"), "message-token");
  EXPECT_EQ(json::parse(ended->body),
            (json{{"success", false}, {"error", "Container exited with code 3"}}));
  json inspected = Inspect(cron);
  ASSERT_FALSE(inspected.is_null());
  const std::string engineId = inspected["Id"];

  ASSERT_TRUE(DeliverUntil(json::array({service}), [&] {
    return CountRequests(*orchestrator_, "PUT", base + "/done-container-cron") >= 2;
  }));
  EXPECT_EQ(Inspect(cron)["Id"], engineId);
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", base + "/start-container-cron"), 1u);

  const size_t ends = CountRequests(*orchestrator_, "PUT", base + "/done-container-cron");
  service["cronHistory"][0]["status"] = "DONE";
  Deliver(json::array({service}));
  ASSERT_TRUE(worker_->WaitForStderr("[SERVICE] Cron run " + cron + " is done, not run again"));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Inspect(cron)["Id"], engineId);
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", base + "/start-container-cron"), 1u);
  EXPECT_EQ(CountRequests(*orchestrator_, "PUT", base + "/done-container-cron"), ends);
}

// A database run needs the database's first port: without one the entry is reported failed
// before anything starts.
TEST_F(InstanceE2E, ADatabaseCronEntryWithoutPortsIsReportedFailed) {
  const std::string cron = Replica("db-cron");
  json service = CronService(
      "job-8",
      {{"containerId", cron},
       {"status", "IN_PROGRESS"},
       {"backupInfo", {{"databaseBackupConfigurationUuid", "dbc-1"}, {"isRestore", false}}}});
  const std::string done = "/services/svc-" + run_.token() + "/" + cron + "/done-container-cron";
  orchestrator_->Route("PUT", done, fake::Reply::Status("204 No Content"));
  StartWorker();
  Deliver(json::array({service}));
  auto ended = WaitForRequest(*orchestrator_, "PUT", done);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Get("x-job-id"), "job-8");
  EXPECT_EQ(json::parse(ended->body),
            (json{{"success", false},
                  {"error", "database service web has no port for the backup run to reach"}}));
  EXPECT_TRUE(Inspect(cron).is_null());
  EXPECT_EQ(StopWorker().status, 0);
}

// A database backup entry through the worker: the sidecar linked to the database port, the
// backup's start and done reports under the service's job. The registry has no database
// backup image, so the container's failure is what the done report carries; the clear
// password never reaches the log or the report.
TEST_F(InstanceE2E, ADatabaseBackupEntryReportsItsRunWithoutShowingThePassword) {
  const std::string cron = Replica("db-cron");
  json service = CronService(
      "job-9",
      {{"containerId", cron},
       {"status", "IN_PROGRESS"},
       {"backupInfo", {{"databaseBackupConfigurationUuid", "cfg-1"}, {"isRestore", false}}}});
  AddDatabase(service, "postgres",
              {{"s3Region", ""},
               {"s3Endpoint", ""},
               {"s3AccessKey", ""},
               {"s3SecretKeyUuid", ""},
               {"s3BucketName", ""},
               {"compressionFormat", "targz"},
               {"backupRetentionDays", 7.9}});
  const std::string base = "/services/svc-" + run_.token() + "/" + cron;
  orchestrator_->Route("PUT", base + "/start-container-cron",
                       fake::Reply::Status("204 No Content"));
  orchestrator_->Route("PUT", "/services/backup/start",
                       fake::Reply::Json(R"({"backupHistoryUuid":"hist-1"})"));
  orchestrator_->Route("PUT", "/services/backup/done", fake::Reply::Json("{}"));
  StartWorker();
  Deliver(json::array({service}));

  auto started = WaitForRequest(*orchestrator_, "PUT", "/services/backup/start");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Get("x-job-id"), "job-9");
  EXPECT_EQ(json::parse(started->body), (json{{"from", "database"},
                                              {"serviceUuid", "svc-" + run_.token()},
                                              {"backupUuid", "cfg-1"}}));
  EXPECT_TRUE(Running(cron + "-side-task-envoy-proxy")) << "the run reaches the database by it";
  auto done = WaitForRequest(*orchestrator_, "PUT", "/services/backup/done");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Get("x-job-id"), "job-9");
  json body = json::parse(done->body);
  EXPECT_EQ(body["backupHistoryUuid"], "hist-1");
  EXPECT_EQ(body["backupUuid"], "cfg-1");
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body.value("error", "").empty());
  EXPECT_THAT(done->body, ::testing::Not(HasSubstr("clear-db-pass")));
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("[Backup] Running database backup nightly for service web"));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("clear-db-pass")));
}

// A database backup and its restore through the worker, with the test registry's stand-in
// database backup image and the test object store: the backup cron stores an archive there
// and reports it; a re-created replica asks for a restore; the restore entry that follows runs
// the restore of that archive (a missing archive is reported failed). The image checks the
// dump it fetched against the database it was given.
TEST_F(InstanceE2E, ADatabaseBackupIsStoredAndRestoredAfterTheReplicaIsRecreated) {
  KESTOVAN_REQUIRE_OBJECT_STORE(store);
  const std::string image = registry_.marketplace + "/backup-database-stub-2";
  ASSERT_EQ(harness::Docker({"pull", image}).status, 0);
  harness::Docker({"tag", image, "kestovan-test-keep/backup-database-stub-2"});
  const std::string db = Replica("db");
  const std::string path = "database-e2e-" + run_.token();
  const std::string serviceUuid = "svc-" + run_.token();
  json service = Service("job-1", db);
  AddDatabase(service, "database-stub",
              {{"s3Region", "us-east-1"},
               {"s3Endpoint", store.container_endpoint},
               {"s3AccessKey", store.access_key},
               {"s3SecretKeyUuid", "s3-secret"},
               {"s3BucketName", store.bucket},
               {"s3Path", path},
               {"compressionFormat", "targz"},
               {"backupRetentionDays", 7}});
  auto cronEntry = [&](const std::string& containerId, bool isRestore) {
    return json{
        {"containerId", containerId},
        {"instanceUuid", kInstance},
        {"isForceRun", false},
        {"status", "IN_PROGRESS"},
        {"backupInfo", {{"databaseBackupConfigurationUuid", "cfg-1"}, {"isRestore", isRestore}}}};
  };
  orchestrator_->Route(
      "POST", "/secrets",
      fake::Reply::Json(
          json{{"decryptedSecrets", {{"s3-secret", {{"secretAccessKey", store.secret_key}}}}}}
              .dump()));
  orchestrator_->Route("PUT", "/services/backup/start",
                       fake::Reply::Json(R"({"backupHistoryUuid":"hist-1"})"));
  orchestrator_->Route("PUT", "/services/backup/done", fake::Reply::Json("{}"));
  orchestrator_->Route("POST", "/services/database-restore/create", fake::Reply::Json("{}"));
  orchestrator_->Route("POST", "/services/database-restore/done", fake::Reply::Json("{}"));
  for (const std::string& cron : {Replica("backup"), Replica("restore"), Replica("missing")}) {
    for (const char* report : {"/start-container-cron", "/done-container-cron"}) {
      orchestrator_->Route("PUT", "/services/" + serviceUuid + "/" + cron + report,
                           fake::Reply::Status("204 No Content"));
    }
  }
  StartWorker();

  // The replica and the backup cron: the archive goes to the store and is reported.
  service["cronHistory"] = json::array({cronEntry(Replica("backup"), false)});
  Deliver(json::array({service}));
  auto done = WaitForRequest(*orchestrator_, "PUT", "/services/backup/done");
  ASSERT_TRUE(done.has_value());
  json body = json::parse(done->body);
  ASSERT_EQ(body["success"], true) << body.dump();
  const std::string archive = body["backupName"];
  EXPECT_TRUE(archive.starts_with("shop-")) << archive;
  EXPECT_GT(body["backupSizeBytes"].get<double>(), 0);
  EXPECT_EQ(body["backupHistoryUuid"], "hist-1");
  unsetenv("AWS_CA_BUNDLE");  // this machine's setting, which rclone's S3 client refuses
  const std::string remote =
      ":s3,provider=Other,endpoint='" + store.endpoint + "',access_key_id=" + store.access_key +
      ",secret_access_key=" + store.secret_key + ":" + store.bucket + "/" + path;
  const harness::ProgramResult listed = harness::RunProgram({"rclone", "lsf", remote});
  EXPECT_EQ(listed.out, archive + "\n") << listed.err;
  ASSERT_TRUE(WaitUntil([&] { return Running(db); }, 60s));
  const size_t asked = CountRequests(*orchestrator_, "POST", "/services/database-restore/create");

  // A changed configuration re-creates the replica, which asks for a restore.
  json changed = Service("job-2", db, "changed");
  AddDatabase(changed, "database-stub",
              service["databaseBackupConfigurations"][0]["backupConfiguration"]);
  Deliver(json::array({changed}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return CountRequests(*orchestrator_, "POST", "/services/database-restore/create") > asked;
      },
      60s));
  auto create =
      WaitForRequest(*orchestrator_, "POST", "/services/database-restore/create", asked + 1);
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(json::parse(create->body),
            (json{{"backupUuid", "cfg-1"}, {"serviceUuid", serviceUuid}}));

  // The restore entries the orchestrator then lists: one of an archive the store does not
  // hold fails; one of the stored archive succeeds.
  size_t restores = 0;
  for (const auto& [cron, name, success] :
       {std::tuple{Replica("missing"), std::string("shop-missing.tar.gz"), false},
        std::tuple{Replica("restore"), archive, true}}) {
    orchestrator_->Route("POST", "/services/database-restore/start",
                         fake::Reply::Json(json{{"ok", true}, {"archiveName", name}}.dump()));
    changed["cronHistory"] = json::array({cronEntry(cron, true)});
    Deliver(json::array({changed}));
    auto restored =
        WaitForRequest(*orchestrator_, "POST", "/services/database-restore/done", ++restores);
    ASSERT_TRUE(restored.has_value());
    body = json::parse(restored->body);
    EXPECT_EQ(body.value("success", false), success) << name << ": " << body.dump();
    EXPECT_EQ(body["backupUuid"], "cfg-1");
  }
  auto stopped = StopWorker();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err,
              HasSubstr("[Backup] Restore done for database backup nightly for service web"));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("clear-db-pass")));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr(store.secret_key)));
  harness::RunProgram({"rclone", "purge", remote});
}

// Volume backups and restores through the worker, with the stand-in backup image and the test
// object store. The store holds a seed archive of the volume (and one of the pool's persistent
// shared volume) before the worker starts.
class InstanceVolumeE2E : public InstanceE2E {
 protected:
  static constexpr char kVolume[] = "5e6f7a8b-0000-4000-8000-000000000002";
  static constexpr char kPoolVolume[] = "6f7a8b9c-0000-4000-8000-000000000003";

  void SetUp() override {
    InstanceE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    KESTOVAN_REQUIRE_OBJECT_STORE(store);
    store_ = store;
    const std::string image = registry_.marketplace + "/backup-volumes:4.0.0-stub";
    ASSERT_EQ(harness::Docker({"pull", image}).status, 0);
    harness::Docker({"tag", image, "kestovan-test-keep/backup-volumes:4.0.0-stub"});
    orchestrator_->Route(
        "POST", "/secrets",
        fake::Reply::Json(
            json{{"decryptedSecrets", {{"s3-secret", {{"secretAccessKey", store.secret_key}}}}}}
                .dump()));
  }
  void TearDown() override {
    InstanceE2E::TearDown();
    if (!store_.bucket.empty()) Rclone({"purge", Remote("")});
  }

  // The short environment uuid carries the run's token, and so the one-shot containers' names.
  std::string EnvironmentUuid() const { return run_.token() + "-0000-4000-8000-000000000001"; }
  std::string StorePath() const { return "volume-e2e-" + run_.token(); }

  json Storage(const std::string& remoteDir) const {
    return {{"s3Region", "us-east-1"},          {"s3Endpoint", store_.container_endpoint},
            {"s3AccessKey", store_.access_key}, {"s3SecretKeyUuid", "s3-secret"},
            {"s3BucketName", store_.bucket},    {"s3Path", StorePath()},
            {"remoteDir", remoteDir},           {"compressionFormat", "targz"},
            {"backupRetentionDays", 3}};
  }

  // "check:<bucket>/<store path>/<dir>" for rclone on this host.
  std::string Remote(const std::string& dir) const {
    return "check:" + store_.bucket + "/" + StorePath() + (dir.empty() ? "" : "/" + dir);
  }
  harness::ProgramResult Rclone(std::vector<std::string> args) const {
    return harness::RcloneOnStore(store_, std::move(args));
  }

  // Stores an archive holding `file` with `content` in the remote directory `dir`.
  void Seed(const std::string& dir, const std::string& file, const std::string& content) {
    const fs::path source = dir_ / ("seed-" + dir);
    fs::create_directories(source);
    std::ofstream(source / file) << content;
    const fs::path archive = dir_ / (dir + "-20000101-000000.tar.gz");
    ASSERT_EQ(
        harness::RunProgram({"tar", "-C", source.string(), "-czf", archive.string(), "."}).status,
        0);
    auto copied =
        Rclone({"copyto", archive.string(), Remote(dir) + "/" + archive.filename().string()});
    ASSERT_EQ(copied.status, 0) << copied.err;
  }

  // The requests of the volume runs, in order, as "METHOD path x-job-id body".
  std::vector<std::string> VolumeReports() const {
    std::vector<std::string> reports;
    for (const auto& request : orchestrator_->Requests()) {
      const std::string path(request.Path());
      if (path.find("backup") == std::string::npos && path.find("restore") == std::string::npos) {
        continue;
      }
      std::string body = request.body;
      while (!body.empty() && body.back() == '\n') body.pop_back();
      reports.push_back(request.method + " " + path + " " + request.Get("x-job-id").value_or("-") +
                        " " + body);
    }
    return reports;
  }

  harness::ObjectStoreAccess store_;
};

TEST_F(InstanceVolumeE2E, ABackupAndARestoreOfAVolumeThroughTheWorker) {
  const std::string web = Replica("web");
  const std::string serviceUuid = "svc-" + run_.token();
  json service = Service("job-1", web);
  service["environmentUuid"] = EnvironmentUuid();
  json configuration = Storage("web-data");
  configuration["cronPeriod"] = "0 2 1 1 *";
  service["volumes"] = {{{"serviceVolumeUuid", kVolume},
                         {"name", "data"},
                         {"path", "/data"},
                         {"backupConfiguration", configuration}}};
  Seed("web-data", "seed.txt", "seeded\n");
  Seed("pool-data", "pool.txt", "shared\n");
  json poolConfiguration = Storage("pool-data");
  orchestrator_->Route("GET", "/instances/persistent-shared-volumes",
                       fake::Reply::Json(json{
                           {"persistentSharedVolumes",
                            {{{"uuid", kPoolVolume},
                              {"name", "shared"},
                              {"backupConfiguration", poolConfiguration}}}},
                           {"instancePoolUuid", "pool-1"},
                           {"environmentUuid", EnvironmentUuid()},
                           {"environmentGroupUuid", kGroup},
                           {"workspaceUuid",
                            "ws-1"}}.dump()));
  const std::string none = json{{"backupUuids", json::array()}}.dump();
  orchestrator_->Route("POST", "/services/force-backup", fake::Reply::Json(none));
  orchestrator_->Route("POST", "/services/force-restore", fake::Reply::Json("[]"));
  orchestrator_->Route("GET", "/instances/force-backup", fake::Reply::Json(none));
  orchestrator_->Route("POST", "/instances/force-restore", fake::Reply::Json("[]"));
  orchestrator_->Route("PUT", "/services/backup/start",
                       fake::Reply::Json(R"({"backupHistoryUuid":"hist-1"})"));
  for (const char* path : {"/services/force-backup/start", "/services/force-backup/done",
                           "/services/force-restore/done"}) {
    orchestrator_->Route("POST", path, fake::Reply::Json("{}"));
  }
  orchestrator_->Route("PUT", "/services/backup/done", fake::Reply::Json("{}"));
  StartWorker({"KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION=4.0.0-stub"});

  // At start the pool's persistent shared volume is restored into its directory.
  const fs::path pool =
      dir_ / "home" / ".kestovan" / "persistent-shared-volumes" / kPoolVolume / "data";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pool / "pool.txt") == "shared\n"; }, 60s));

  // The new replica's volume is restored from the store before its container starts.
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 60s));
  ASSERT_EQ(Reports()[0].second, (json{{"containerId", web}, {"success", true}}));
  const fs::path volume = DataDir() / "volumes" / web / "data";
  EXPECT_EQ(ReadFile(volume / "seed.txt"), "seeded\n");
  EXPECT_EQ(harness::Docker({"exec", web, "cat", "/data/seed.txt"}).out, "seeded\n");
  EXPECT_THAT(VolumeReports(), ::testing::Each(HasSubstr("force-")));  // only the list calls

  // A forced backup, listed once: its own start, the backup's start and end, its own end.
  std::ofstream(volume / "added.txt") << "written by the replica\n";
  const size_t before = VolumeReports().size();
  orchestrator_->Route(
      "POST", "/services/force-backup",
      {fake::Reply::Json(json{{"backupUuids", {kVolume}}}.dump()), fake::Reply::Json(none)});
  Deliver(json::array({service}));
  auto forced = WaitForRequest(*orchestrator_, "POST", "/services/force-backup/done");
  ASSERT_TRUE(forced.has_value());
  auto done = WaitForRequest(*orchestrator_, "PUT", "/services/backup/done");
  ASSERT_TRUE(done.has_value());
  const json doneBody = json::parse(done->body);
  ASSERT_EQ(doneBody["success"], true) << done->body;
  const std::string archive = doneBody["backupName"];
  EXPECT_TRUE(archive.starts_with("web-data-")) << archive;
  std::vector<std::string> runs;
  for (const std::string& report : VolumeReports()) {
    if (report.find("/services/force-backup ") == std::string::npos &&
        report.find("/services/force-restore ") == std::string::npos &&
        report.find("/instances/") == std::string::npos) {
      runs.push_back(report);
    }
  }
  ASSERT_GE(VolumeReports().size(), before);
  EXPECT_EQ(
      runs,
      (std::vector<std::string>{
          "POST /services/force-backup/start job-1 {\"backupUuid\":\"" + std::string(kVolume) +
              "\"}",
          "PUT /services/backup/start job-1 {\"from\":\"volume\",\"serviceUuid\":\"" + serviceUuid +
              "\",\"backupUuid\":\"" + kVolume + "\"}",
          "PUT /services/backup/done job-1 {\"backupHistoryUuid\":\"hist-1\",\"serviceUuid\":\"" +
              serviceUuid + "\",\"backupUuid\":\"" + kVolume +
              "\",\"success\":true,\"backupName\":\"" + archive +
              "\",\"backupSizeBytes\":" + doneBody["backupSizeBytes"].dump() + "}",
          "POST /services/force-backup/done job-1 {\"backupUuid\":\"" + std::string(kVolume) +
              "\",\"success\":true}"}));
  EXPECT_EQ(done->Get("x-jwt-token"), "message-token");
  const auto listed = Rclone({"lsf", Remote("web-data")});
  EXPECT_NE(listed.out.find(archive), std::string::npos) << listed.out << listed.err;

  // Wiped, then the forced restore of that archive brings both files back.
  for (const auto& entry : fs::directory_iterator(volume)) fs::remove_all(entry.path());
  orchestrator_->Route("POST", "/services/force-restore",
                       {fake::Reply::Json(json::array({{{"status", "PENDING"},
                                                        {"serviceUuid", serviceUuid},
                                                        {"serviceId", "web"},
                                                        {"workspaceUuid", "ws-1"},
                                                        {"environmentUuid", EnvironmentUuid()},
                                                        {"uuid", kVolume},
                                                        {"archiveName", archive}}})
                                              .dump()),
                        fake::Reply::Json("[]")});
  Deliver(json::array({service}));
  auto restored = WaitForRequest(*orchestrator_, "POST", "/services/force-restore/done");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->Get("x-job-id"), "job-1");
  EXPECT_EQ(json::parse(restored->body),
            (json{{"backupUuid", kVolume}, {"serviceUuid", serviceUuid}, {"success", true}}));
  EXPECT_EQ(ReadFile(volume / "seed.txt"), "seeded\n");
  EXPECT_EQ(ReadFile(volume / "added.txt"), "written by the replica\n");
  EXPECT_EQ(StopWorker().status, 0);
}

TEST_F(InstanceE2E, WithMutuTheWorkerMakesNoCallOfTheInstancePool) {
  const std::string web = Replica("web");
  json service = Service("job-1", web);
  // Its forced runs are still listed.
  service["volumes"] = json::array({ScheduledVolumeRunningNothing()});
  orchestrator_->Route("POST", "/services/force-backup",
                       fake::Reply::Json(R"({"backupUuids":[]})"));
  orchestrator_->Route("POST", "/services/force-restore", fake::Reply::Json("[]"));
  StartWorker({}, {"--mutu"});
  // Messages are handled one after the other: once the second one's last list call is seen,
  // the first one went through every step.
  Deliver(json::array({service}));
  Deliver(json::array({service}));
  ASSERT_TRUE(WaitForRequest(*orchestrator_, "POST", "/services/force-restore", 2).has_value());
  EXPECT_EQ(StopWorker().status, 0);
  for (const auto& request : orchestrator_->Requests()) {
    EXPECT_FALSE(request.Path().starts_with("/instances/persistent-shared-volumes") ||
                 request.Path().starts_with("/instances/force-") ||
                 request.Path().starts_with("/instances/backup"))
        << request.method << " " << request.Path();
  }
}

}  // namespace
}  // namespace kestovan::e2e
