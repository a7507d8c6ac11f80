/*
 * Turns the messages of four event streams into work on this host. Start binds one handler to each
 * stream. The initialisation and topology handlers do their work before they return, while
 * load-balancer runs and SSH requests go to tasks that outlive the message. Keys of the shared job
 * manager stop the same initialisation or container from being worked on twice at once.
 */
#include "internal/workers/lbworker/lb_worker.hpp"

#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/orchestrator/url.hpp"
#include "internal/workers/hostservices/topology.hpp"
#include "internal/workers/lbworker/ssh_sessions.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::lbworker {
namespace {

// Start and handleInitLBMessage must use the same name, since the cancellation finds the
// subscription by it.
constexpr char kInitSubscription[] = "init";

// Fills in the job's identity for both outcomes. Success, Error and WireguardPublicKey keep their
// defaults (false and empty), so a caller sets only what its outcome changes.
openapi::UpdateInstanceStatusRequest InitReport(
    const openapi::GetLoadBalancerInitResponse& message) {
  openapi::UpdateInstanceStatusRequest report;
  // A token that a header cannot carry is replaced here by the stored one.
  report.Jwt = orchestrator::TokenToSend(message.Jwt);
  report.JobId = message.Instance.Id;
  report.ParentJobId = message.Instance.ParentJobId;
  report.ParentJobName = message.Instance.ParentJobName;
  report.EnvironmentGroupUuid = message.Instance.EnvironmentGroupUuid;
  report.InstanceUuid = message.Instance.InstanceUuid;
  return report;
}

}  // namespace

// The runner is built from clients_, not from the parameter, which has been moved from by then.
// This relies on clients_ being declared before runner_ in the class.
Worker::Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient,
               jobmanager::Manager& jobs, std::function<Time()> now)
    : RoleWorker("Stopping lb worker", jobs),
      settings_(std::move(settings)),
      clients_(std::move(clients)),
      sseClient_(sseClient),
      now_(std::move(now)),
      runner_(std::make_shared<LbRunner>(clients_.docker, clients_.orchestrator,
                                         clients_.publicAddresses)) {}

// The callbacks hold a plain this, so they must have ended before the members go; the destructor
// calls EndTasks for that reason.
void Worker::Start() {
  // Subscriptions are cancelled in the order of their names: init, services, ssh, topology.
  Subscribe(
      kInitSubscription,
      roleworker::ListenTo(sseClient_, orchestrator::GetLbInstanceListenUrl(
                                           settings_.EnvironmentGroupUuid, settings_.InstanceUuid)),
      [this](const std::string& payload, bool first) { handleInitLBMessage(payload, first); });
  Subscribe("topology", roleworker::ListenTo(sseClient_, "environments/topology/subscribe"),
            [this](const std::string& payload, bool) { handleTopologyMessage(payload); });
  Subscribe(
      "services", roleworker::ListenTo(sseClient_, "services/load-balancers/subscribe"),
      [this](const std::string& payload, bool first) { handleServiceMessage(payload, first); });
  Subscribe("ssh", roleworker::ListenTo(sseClient_, "ssh/load-balancers/subscribe"),
            [this](const std::string& payload, bool) { handleSshMessage(payload); });
}

// Each early return leaves the subscription open, so a later message can try the whole sequence
// again.
void Worker::handleInitLBMessage(const std::string& payload, bool firstEvent) {
  auto message =
      roleworker::DecodePayload<openapi::GetLoadBalancerInitResponse>("[INIT_LB]", payload);
  if (!message) return;
  // Held until the handler returns. It is taken before the status is looked at, so a message of
  // any status logs the busy line while another initialisation runs.
  jobmanager::JobKey key(jobs(), "init-lb");
  if (!key) {
    log::Print("[INIT_LB] Init load balancer is already in progress");
    return;
  }
  if (!hostservices::IsInitStatus(message->Instance.Status)) return;

  // An agent failure is reported to the orchestrator with its text; a failure to send that report
  // is dropped.
  if (auto agent = clients_.spire->RunAgent(false); !agent) {
    log::Printf("Spire Agent Error: {}", agent.error().message());
    auto report = InitReport(*message);
    report.Error = agent.error().message();
    (void)clients_.orchestrator->UpdateLoadBalancerInstanceInitStatus(Context::Background(),
                                                                      report);
    return;
  }
  // A shipper failure is only logged, and no report goes out.
  if (auto shipper = clients_.vector->RunVectorClient(firstEvent); !shipper) {
    log::Printf("[INIT_LB] Failed to run VectorClient: {}", shipper.error());
    return;
  }
  auto report = InitReport(*message);
  report.WireguardPublicKey = clients_.wireguard->GetPublicKey();
  report.Success = true;
  // Readiness and the end of the subscription wait for an accepted report. If sending fails, the
  // next message starts the agent and the shipper again.
  if (auto sent = clients_.orchestrator->UpdateLoadBalancerInstanceInitStatus(Context::Background(),
                                                                              report);
      !sent) {
    log::Printf("[INIT_LB] Failed to update load balancer instance init status: {}", sent.error());
    return;
  }
  clients_.stats->SetReady();
  log::Print("[INIT_LB] Job completed successfully, stopping message listener");
  CancelSubscription(kInitSubscription);
}

void Worker::handleServiceMessage(const std::string& payload, bool firstEvent) {
  auto message = roleworker::DecodePayload<openapi::ListServicesResponse>("[SSE]", payload);
  if (!message) return;
  log::Printf("[SSE] Received {} services", message->Services.size());
  // Stored before the loop, so it is in place when the first run starts.
  orchestrator::SetJWT(message->Jwt);
  for (const auto& service : message->Services) {
    for (const auto& replica : service.Replicas) {
      if (replica.InstanceUuid != settings_.InstanceUuid) continue;
      const std::string& id = replica.ContainerId;
      // Checked before the name serves as a job key or reaches a run.
      if (auto checked = metadata::CheckPathComponent("container name", id); !checked) {
        log::Printf("[SERVICE] Skipping load balancer replica: {}", checked.error());
        continue;
      }
      // A name listed twice in one message is skipped the second time if its first run is still
      // going.
      jobmanager::JobKey key(jobs(), id);
      if (!key) {
        log::Printf("[SERVICE] Container {} is already in progress", id);
        continue;
      }
      // The key goes along with the task instead of being released at the end of this pass.
      // Service and replica are captured as copies because the message dies with the handler.
      GoWithKey("load balancer run " + id, std::move(key),
                [runner = runner_, service, replica, firstEvent] {
                  runner->handleLbRun(service, replica, firstEvent);
                });
    }
  }
}

void Worker::handleSshMessage(const std::string& payload) {
  auto message = roleworker::DecodePayload<openapi::ListSshResponse>("[SSH]", payload);
  if (!message) return;
  log::Printf("[SSH] Received {} ssh connections", message->Ssh.size());
  orchestrator::SetJWT(message->Jwt);
  const std::string jwt = orchestrator::TokenToSend(message->Jwt);
  // The clock is read once, so all sessions are judged against the same instant.
  const SshSessions sessions = SortSshSessions(message->Ssh, now_());
  // One task per request; the facade logs a failure, and the next delivery asks again.
  const auto orchestrator = clients_.orchestrator;
  for (const auto& ssh : sessions.toOpen) {
    Go("open ssh " + ssh.SshUuid, [orchestrator, jwt, ssh] {
      (void)orchestrator->OpenSsh(jwt, ssh.ServiceUuid, ssh.ContainerId, ssh.SshUuid);
    });
  }
  for (const auto& ssh : sessions.toClose) {
    Go("close ssh " + ssh.SshUuid, [orchestrator, jwt, ssh] {
      (void)orchestrator->CloseSsh(jwt, ssh.ServiceUuid, ssh.ContainerId, ssh.SshUuid);
    });
  }
  // Both updates are called even when no session is active, with an empty list, and a failure of
  // the first does not hold back the second.
  if (auto keys = clients_.sshRule->UpdateLbAuthorizedKeys(sessions.active); !keys) {
    log::Printf("[SSH] Failed to update lb authorized keys: {}", keys.error());
  }
  if (auto mapping = clients_.sshRule->UpdateMapping(sessions.active); !mapping) {
    log::Printf("[SSH] Failed to update mapping: {}", mapping.error());
  }
}

void Worker::handleTopologyMessage(const std::string& payload) {
  // The role name "lb" is what the overlay client receives in Run.
  hostservices::HandleTopologyMessage(jobs(), *clients_.wireguard, *clients_.spire, "lb", payload);
}

}  // namespace kestovan::lbworker
