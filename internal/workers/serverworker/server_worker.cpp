/*
 * Connects the server role's five event streams to the work they trigger. Start opens the
 * subscriptions; each delivered line reaches a handler, which decodes it and calls the clients, or
 * passes it on to the certificate jobs or the monitoring run. The initialisation and topology
 * handlers take a job key first, so a message that finds its key held is dropped and a later
 * delivery has to bring the work again. Initialisation is a strict sequence that stops at its
 * first failure, while the topology and services handlers log a failure and carry on. The topology
 * handler also feeds the monitoring run, which keeps the last decoded topology.
 */
#include "internal/workers/serverworker/server_worker.hpp"

#include <utility>

#include "internal/base/log.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "internal/workers/serverworker/workload_entries.hpp"

namespace kestovan::serverworker {
namespace {

// These two names are used twice, to subscribe and later to cancel. Both uses must have the same
// text, or the cancellation would not find its subscription.
constexpr char kInitSubscription[] = "environment";
constexpr char kMonitoringSubscription[] = "monitoring";

// "DONE" counts as well as "IN_PROGRESS", so a group whose job has already finished is still set
// up and reported again. "PENDING", for example, gives false.
bool IsServerInitStatus(std::string_view status) {
  return status == openapi::kStatusInProgress || status == openapi::kStatusDone;
}

// The initialisation report: the job's identity and the message's own token, nothing else.
openapi::UpdateInstanceStatusRequest InitRequest(
    const openapi::GetEnvironmentGroupServerInitResponse& message) {
  openapi::UpdateInstanceStatusRequest request;
  request.Jwt = message.Jwt;
  request.JobId = message.Instance.Id;
  request.ParentJobId = message.Instance.ParentJobId;
  request.EnvironmentGroupUuid = message.Instance.EnvironmentGroupUuid;
  return request;
}

// Fills in the error alone and leaves the public key at its default, so the report has one clear
// outcome.
orchestrator::EnvironmentServerInfo Failure(std::string error) {
  orchestrator::EnvironmentServerInfo info;
  info.Error = std::move(error);
  return info;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// certificateJobs_ and monitoringRun_ dereference the pointers in clients_, so they must stay
// declared after it, and a null client among those would be dereferenced at once. They read
// clients_ and not the parameter, which has been moved from by then.
Worker::Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient,
               jobmanager::Manager& jobs)
    : RoleWorker("Stopping server worker", jobs),
      settings_(std::move(settings)),
      clients_(std::move(clients)),
      sseClient_(sseClient),
      certificateJobs_(
          *clients_.certbotDns, *clients_.certbotHttp, *clients_.orchestrator, jobs,
          [this](const std::string& name, jobmanager::JobKey key, std::function<void()> fn) {
            // The key the certificate job already holds is moved along with its function, so the
            // claim passes to the started task and is not taken a second time.
            return GoWithKey(name, std::move(key), std::move(fn));
          }),
      monitoringRun_({.s3 = *clients_.s3,
                      .mimir = *clients_.mimir,
                      .prometheus = *clients_.prometheus,
                      .alertmanager = *clients_.alertmanager,
                      .victoriaLogs = *clients_.victoriaLogs,
                      .vector = *clients_.vector},
                     *clients_.orchestrator, jobs,
                     [this] { CancelSubscription(kMonitoringSubscription); }) {}

// The lambdas capture this and use the members, which is why the destructor calls EndTasks while
// the members still exist. Only the monitoring handler needs the flag for a first delivery; the
// others ignore it.
void Worker::Start() {
  Subscribe(kInitSubscription, roleworker::ListenTo(sseClient_, "environments/subscribe"),
            [this](const std::string& line, bool) { handleEnvironmentInitMessage(line); });
  Subscribe("topology", roleworker::ListenTo(sseClient_, "environments/topology/subscribe"),
            [this](const std::string& line, bool) { handleTopologyMessage(line); });
  Subscribe("services", roleworker::ListenTo(sseClient_, "services/all/subscribe"),
            [this](const std::string& line, bool) { handleServiceMessage(line); });
  Subscribe("certbot", roleworker::ListenTo(sseClient_, "environments/certbot/subscribe"),
            [this](const std::string& line, bool) { certificateJobs_.handleCertbotMessage(line); });
  Subscribe(
      kMonitoringSubscription,
      roleworker::ListenTo(sseClient_, "environments/monitoring/subscribe"),
      [this](const std::string& line, bool first) { handleMonitoringInitMessage(line, first); });
  clients_.spire->StartTrustBundleSync(settings_.EnvironmentGroupUuid);
}

// A report that cannot be sent changes nothing for the caller, which returns either way and leaves
// the subscription open for another attempt.
void Worker::reportInitFailure(const openapi::GetEnvironmentGroupServerInitResponse& message,
                               const orchestrator::EnvironmentServerInfo& info) {
  if (auto sent =
          clients_.orchestrator->UpdateEnvironmentGroupServerInitStatus(InitRequest(message), info);
      !sent) {
    log::Printf("[ENVIRONMENT] Failed to update environment group server init status: {}",
                sent.error());
  }
}

// Runs the SPIRE server, writes the trust bundle, runs the agent, reads the WireGuard key and
// reports, in that order. Each step returns on failure, so a later step can count on the earlier
// ones, and a retry starts again from the first.
void Worker::handleEnvironmentInitMessage(const std::string& line) {
  auto message = roleworker::DecodePayload<openapi::GetEnvironmentGroupServerInitResponse>(
      "[ENVIRONMENT]", line);
  if (!message) return;
  const auto& instance = message->Instance;
  // A local object, so the claim on the group covers the whole sequence up to whichever return is
  // taken. A second message for the same group meanwhile is logged and dropped.
  jobmanager::JobKey key(jobs(), instance.EnvironmentGroupUuid);
  if (!key) {
    log::Printf("[ENVIRONMENT] Environment group {} is already in progress",
                instance.EnvironmentGroupUuid);
    return;
  }
  // Other states end without a report or a log line. "DEPLOYED" with "PENDING" stops here, and so
  // does "DELETED" with "IN_PROGRESS".
  if (instance.DesiredState != openapi::kDeploymentStateDeployed ||
      !IsServerInitStatus(instance.Status)) {
    return;
  }
  if (auto server = clients_.spire->RunServer(); !server) {
    log::Printf("Error handling Spire Server: {}", server.error().message());
    reportInitFailure(*message, Failure(server.error().message()));
    return;
  }
  // Unlike the steps around it, a failure here sends no report, so the job keeps its state until a
  // later delivery gets further. The agent is not started without the bundle.
  if (auto bundle = clients_.spire->WriteTrustBundle(); !bundle) {
    log::Printf("[ENVIRONMENT] Error getting spire trust bundle: {}", bundle.error().message());
    return;
  }
  if (auto agent = clients_.spire->RunAgent(false); !agent) {
    log::Printf("Error handling Spire Agent: {}", agent.error().message());
    reportInitFailure(*message, Failure(agent.error().message()));
    return;
  }
  const std::string publicKey = clients_.wireguard->GetPublicKey();
  if (publicKey.empty()) {
    // Without a key the report would carry neither success nor error and the job would hang.
    log::Print(
        "[ENVIRONMENT] Error updating environment group server init status: empty "
        "WireGuard public key");
    reportInitFailure(*message, Failure("empty WireGuard public key"));
    return;
  }
  log::Printf(
      "[ENVIRONMENT] Updating environment group server init status for environment "
      "group {}",
      instance.EnvironmentGroupUuid);
  orchestrator::EnvironmentServerInfo ready;
  ready.WireguardPublicKey = publicKey;
  // If this send fails, the return skips both SetReady and the cancellation, so the next delivery
  // repeats all the steps and reports again.
  if (auto sent = clients_.orchestrator->UpdateEnvironmentGroupServerInitStatus(
          InitRequest(*message), ready);
      !sent) {
    log::Printf("[ENVIRONMENT] Error updating environment group server init status: {}",
                sent.error());
    return;
  }
  // Reached only once the report has been sent. Cancelling comes last because this handler is
  // itself running on the subscription it ends.
  clients_.stats->SetReady();
  log::Print("[ENVIRONMENT] Job is done, stopping environment message listener");
  CancelSubscription(kInitSubscription);
}

void Worker::handleServiceMessage(const std::string& line) {
  auto message = roleworker::DecodePayload<openapi::ListAllServicesResponse>("[SSE]", line);
  if (!message) return;
  log::Printf("[SSE] Received {} services", message->ServiceDeployments.size());
  // The entries are brought up to date before the alert rules are written, and a failure of the
  // rules does not undo them.
  updateServicesSpireEntries(*clients_.spire, *message);
  // The Prometheus client returns its failures without logging them; logged here, they are not
  // lost (the next message tries again).
  if (auto alerts = clients_.prometheus->RunServicesAlert(*message); !alerts) {
    log::Printf("[SSE] Error rendering the services' alert rules: {}", alerts.error());
  }
}

void Worker::handleTopologyMessage(const std::string& line) {
  // The key is a fixed word and not a group uuid, so one topology is applied at a time. A message
  // that arrives during that time is dropped before it is decoded, not queued.
  jobmanager::JobKey key(jobs(), "topology");
  if (!key) {
    log::Print("[TOPOLOGY] Topology is already in progress");
    return;
  }
  auto topology = roleworker::DecodePayload<openapi::GetTopologyResponse>("[TOPOLOGY]", line);
  if (!topology) return;
  // Kept before the steps that can fail, so the monitoring run has this topology even when the
  // overlay or Prometheus reports an error.
  monitoringRun_.KeepTopology(*topology);
  updateInstancesSpireEntries(*clients_.spire, *topology);
  // An overlay error does not return: Prometheus still gets its targets from the same topology.
  if (auto overlay = clients_.wireguard->Run("server", *topology); !overlay) {
    log::Printf("[TOPOLOGY] Error running wireguard: {}", overlay.error());
  }
  if (auto targets = clients_.prometheus->Run(*topology, kLoadBalancerServiceId); !targets) {
    log::Printf("[TOPOLOGY] Error running prometheus: {}", targets.error());
  }
}

void Worker::handleMonitoringInitMessage(const std::string& line, bool isFirstCall) {
  monitoringRun_.handleMonitoringInitMessage(line, isFirstCall);
}

}  // namespace kestovan::serverworker
