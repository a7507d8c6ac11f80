// tests/support/server_role/server_role.hpp
//
// Tests only: the server role's five streams on the fake orchestrator, the payload of a
// monitoring run (its token, message token and storage keys are texts a test can look for in
// a log), and the worker binary started in the role against the fake orchestrator.
#pragma once

#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/process/child_process.hpp"

namespace kestovan::server_role {

// The five streams the server role follows, added to `orchestrator`.
struct ServerStreams {
  explicit ServerStreams(fake::FakeOrchestrator& orchestrator)
      : init(orchestrator.AddStream("/environments/subscribe")),
        topology(orchestrator.AddStream("/environments/topology/subscribe")),
        services(orchestrator.AddStream("/services/all/subscribe")),
        certbot(orchestrator.AddStream("/environments/certbot/subscribe")),
        monitoring(orchestrator.AddStream("/environments/monitoring/subscribe")) {}
  // True once the worker connected to every one.
  bool WaitForConnections() {
    for (fake::Stream* stream : {&init, &topology, &services, &certbot, &monitoring}) {
      if (!stream->WaitForConnections(1)) return false;
    }
    return true;
  }
  fake::Stream init, topology, services, certbot, monitoring;
};

// The secrets of MonitoringRunPayload, none of which may reach a log.
inline constexpr const char* kMonitoringSecrets[] = {"monitoring-token-value", "monitoring-jwt",
                                                     "access-key-id", "encrypted-secret-key"};

// A monitoring run "mon-1" of `group` (parent "environment_group_run" "parent-mon", workspace
// "ws-1", retention 30 days and "5GB") whose storage, of key uuid "secret-uuid", is at
// `endpointUrl`.
inline std::string MonitoringRunPayload(const std::string& group,
                                        const std::string& endpointUrl = "https://s3.example.com") {
  const nlohmann::json s3 = {{"endpointUrl", endpointUrl},
                             {"region", "eu-west-1"},
                             {"bucketName", "metrics"},
                             {"pathPrefix", "group"},
                             {"accessKeyId", "access-key-id"},
                             {"encryptedSecretAccessKey", "encrypted-secret-key"},
                             {"secretAccessKeyUuid", "secret-uuid"}};
  const nlohmann::json job = {{"id", "mon-1"},
                              {"status", "IN_PROGRESS"},
                              {"parentJobName", "environment_group_run"},
                              {"parentJobId", "parent-mon"},
                              {"environmentGroupUuid", group},
                              {"workspaceUuid", "ws-1"},
                              {"monitoringRetentionDays", 30},
                              {"monitoringRetentionSize", "5GB"},
                              {"monitoringToken", "monitoring-token-value"},
                              {"outputs", {{"s3Endpoint", s3}}}};
  return nlohmann::json{{"job", job}, {"jwt", "monitoring-jwt"}}.dump();
}

// The success report of that run, as the orchestrator receives it.
inline nlohmann::json MonitoringRunDone(const std::string& group) {
  return {{"status", "DONE"},
          {"success", true},
          {"jwt", "monitoring-jwt"},
          {"jobId", "mon-1"},
          {"parentJobId", "parent-mon"},
          {"parentJobName", "environment_group_run"},
          {"environmentGroupUuid", group}};
}

// One stream line carrying `payload`.
inline std::string StreamLine(const std::string& payload) { return "data: " + payload + "\n"; }

// The worker `binary` in the server role of `group` against `orchestrator` (also its API
// server), with the environment `env`.
inline std::unique_ptr<startup::ChildProcess> StartServerWorker(
    const std::string& binary, const fake::FakeOrchestrator& orchestrator, const std::string& group,
    const std::vector<std::string>& env) {
  return std::make_unique<startup::ChildProcess>(
      binary,
      std::vector<std::string>{"--role=server", "--api-orchestrator=" + orchestrator.Url(),
                               "--api-url=" + orchestrator.Url(),
                               "--environment-group-uuid=" + group},
      env);
}

// Stops `worker` with SIGTERM and waits for its end.
inline startup::ChildResult StopWorker(std::unique_ptr<startup::ChildProcess>& worker) {
  worker->Signal(SIGTERM);
  auto result = worker->Wait();
  worker.reset();
  return result;
}

}  // namespace kestovan::server_role
