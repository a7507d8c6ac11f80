/*
 * Runs the instance role: Start opens the subscriptions, and each handler turns a decoded payload
 * into calls on the clients. A services message lists what should exist on this host; its handler
 * starts keyed runs for replicas and cron entries, then brings backup schedules, containers and
 * event ordering in line with that list. Init messages bring up the host services and report back
 * until one attempt succeeds, which ends their subscription. SSH messages replace the set of open
 * accesses, and topology messages go to the code shared with the load-balancer role. Container
 * events come from the process-wide bus and reach the clients without passing through the worker.
 */
#include "internal/workers/instanceworker/instance_worker.hpp"

#include <utility>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/events/event_bus.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/workers/hostservices/topology.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::instanceworker {
namespace {

// Start registers the subscription under this name and a completed init cancels it by the same
// name, so the two must agree.
constexpr char kInitSubscription[] = "init";

// The container name that files and engine calls will use, or nothing after a log line.
bool UsableContainerName(std::string_view what, const std::string& containerId) {
  // On false the callers skip the entry before its name reaches the expected list, a backup or a
  // run, so a bad name costs only its own replica or cron entry.
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    log::Printf("[SERVICE] Skipping {}: {}", what, checked.error());
    return false;
  }
  return true;
}

// Fills in what both outcomes of an init share; the caller then adds either Error, or the public
// key and Success.
openapi::UpdateInstanceStatusRequest InitReport(const openapi::GetInstanceInitResponse& message) {
  openapi::UpdateInstanceStatusRequest report;
  report.Jwt = orchestrator::TokenToSend(message.Jwt);
  report.JobId = message.Instance.Id;
  report.ParentJobId = message.Instance.ParentJobId;
  report.EnvironmentGroupUuid = message.Instance.EnvironmentGroupUuid;
  report.InstanceUuid = message.Instance.InstanceUuid;
  return report;
}

}  // namespace

Worker::Worker(Settings settings, Clients clients, orchestrator::SSEClient sseClient,
               jobmanager::Manager& jobs)
    : RoleWorker("Stopping instance worker", jobs),
      settings_(std::move(settings)),
      clients_(std::move(clients)),
      sseClient_(sseClient) {}

void Worker::Start() {
  auto docker = clients_.docker;
  // This source runs the listener itself and ignores the handler it is given. No payload is ever
  // delivered, which is why the handler can be nullptr.
  Subscribe(
      "engine listener",
      [docker](const Context& ctx, const roleworker::Handler&) {
        docker->StartDockerEventListener(ctx);
      },
      nullptr);
  Subscribe(kInitSubscription, roleworker::ListenTo(sseClient_, "instances/subscribe"),
            [this](const std::string& payload, bool first) {
              handleInitInstanceMessage(payload, first);
            });
  // The lists and the bus handlers must be in place before the services subscription below: its
  // messages fill these lists, and the runs they start can publish container events.
  clients_.backup->ResetLists();
  subscribeToContainerEvents();
  // With IsMutu set, the instance's own shared volumes are left alone throughout: no restore here,
  // and no refresh or forced pool runs in handleServiceMessage.
  if (!settings_.IsMutu) {
    Go("restore at start",
       [backup = clients_.backup] { backup->RunInstanceRestoreVolumeOnStart(); });
  }
  Subscribe(
      "services", roleworker::ListenTo(sseClient_, "services/subscribe"),
      [this](const std::string& payload, bool first) { handleServiceMessage(payload, first); });
  Subscribe("ssh", roleworker::ListenTo(sseClient_, "ssh/instances/subscribe"),
            [this](const std::string& payload, bool) { handleSshMessage(payload); });
  Subscribe("topology", roleworker::ListenTo(sseClient_, "environments/topology/subscribe"),
            [this](const std::string& payload, bool) { handleTopologyMessage(payload); });
}

void Worker::subscribeToContainerEvents() {
  // The bus outlives the worker; its handlers hold the clients, not the worker.
  events::Subscribe(std::string(events::kContainerStarted),
                    [docker = clients_.docker, orchestrator = clients_.orchestrator,
                     order = eventOrder_](events::ContainerEvent event) {
                      // Capturing by reference is enough because Handle calls the function, if at
                      // all, before it returns, while event is still alive.
                      order->Handle(event, [&] {
                        // A cron run's event names no replica container, so there are no health
                        // checks to sync. StartContainerCron is called for both kinds of event.
                        if (!event.Replica.ContainerId.empty()) {
                          docker->SyncHealthChecksForContainer(event.Service, event.Replica);
                        }
                        (void)orchestrator->StartContainerCron(event.Service, event.CronHistory);
                      });
                    });
  events::Subscribe(std::string(events::kContainerStopped),
                    [docker = clients_.docker, order = eventOrder_](events::ContainerEvent event) {
                      order->Handle(event, [&] {
                        docker->StopHealthChecksForContainer(event.Replica.ContainerId, true);
                      });
                    });
}

void Worker::startKeyed(const std::string& what, const std::string& containerId,
                        std::function<void()> run) {
  // The key is taken before the task is started, so the container clean-up later in the same
  // message already finds it held and spares the container. If other work on the container holds
  // the key, this run is dropped, not queued.
  auto key = servicehandler::TakeContainerKey(jobs(), containerId);
  if (!key) return;
  GoWithKey(what + " " + containerId, std::move(*key), std::move(run));
}

void Worker::handleServiceMessage(const std::string& payload, bool firstEvent) {
  auto decoded = roleworker::DecodePayload<openapi::ListServicesResponse>("[SSE]", payload);
  // Going on without a message would leave the expected list empty, and the clean-up at the end
  // would then treat the host's containers as unused.
  if (!decoded) return;
  // The runs this message starts share it: each holds the message and points at its own service
  // and replica in it, rather than copying them.
  auto message = std::make_shared<const openapi::ListServicesResponse>(std::move(*decoded));
  log::Printf("[SERVICE] Received {} services", message->Services.size());
  orchestrator::SetJWT(message->Jwt);
  auto& backup = *clients_.backup;
  // Has to come before the Add calls in the loop and the cron clean-ups after it, so that what an
  // earlier message wanted does not count for this one.
  backup.ClearDesiredBackupHashes();

  auto handler = clients_.serviceHandler;
  std::vector<std::string> expected;
  for (const auto& service : message->Services) {
    for (const auto& replica : service.Replicas) {
      if (replica.InstanceUuid != settings_.InstanceUuid) continue;
      const std::string& id = replica.ContainerId;
      if (!UsableContainerName("replica", id)) continue;
      // Added whatever the desired state is, so a paused replica is not taken for an unused one by
      // the clean-up or by ForgetAllBut.
      expected.push_back(id);
      // A pause removes the volume directory: backing the empty directory up would put an
      // empty archive over the last good one, so a paused replica's volumes keep no schedule.
      const bool paused = replica.DesiredState == openapi::kDeploymentStatePaused;
      if (!paused) backup.AddServiceVolumes(service, id, service.Volumes);
      const auto& microVMBackup = service.ServiceConfiguration.Microvm.BackupConfiguration;
      // Unlike the volumes, a machine's backup is registered for a paused replica too; an empty
      // endpoint means there is nothing to register.
      if (!microVMBackup.S3Endpoint.empty()) backup.AddMicroVM(service, id, microVMBackup);
      for (const auto& sideTask : service.SideTasks) {
        // Replica "web" with a side task "migrate" yields "web-side-task-migrate". The name must
        // match the one the side task's container is created under, or the clean-up will not
        // recognise it.
        expected.push_back(id + "-side-task-" + sideTask.Name);
      }
      // Recorded before the run is started, so the event listener can find the policy once the
      // container begins to produce events.
      clients_.docker->SaveRestartPolicy(service.ServiceUuid, service.RestartPolicy, id);
      // A desired state other than deployed or paused starts nothing; the replica just stays
      // expected.
      if (replica.DesiredState == openapi::kDeploymentStateDeployed) {
        // The captured message looks unused in the body, but service and replica point into it.
        // Without it they would dangle once this handler returns, as the run can outlast it.
        startKeyed("replica run", id,
                   [handler, message, service = &service, replica = &replica, firstEvent] {
                     handler->Run(*service, *replica, firstEvent);
                   });
      } else if (paused) {
        startKeyed("pause", id, [handler, message, service = &service, replica = &replica] {
          handler->Pause(*service, *replica);
        });
      }
    }
    for (const auto& cron : service.CronHistory) {
      if (cron.InstanceUuid != settings_.InstanceUuid) continue;
      if (cron.ContainerId.empty()) {
        log::Print("[SERVICE] Skipping cron entry without container id");
        continue;
      }
      if (!UsableContainerName("cron entry", cron.ContainerId)) continue;
      // Listed even if startKeyed then finds the key held, so a job still running from an earlier
      // message keeps its container.
      expected.push_back(cron.ContainerId);
      startKeyed("cron run", cron.ContainerId,
                 [handler, message, service = &service, cron = &cron] {
                   handler->CronRun(*service, *cron);
                 });
    }
  }

  if (!settings_.IsMutu) backup.UpdatePersistentSharedVolumes();
  // Both clean-ups wait until the loop has registered every volume and machine of the message; run
  // earlier, they would take those still to come for removed ones.
  backup.CleanupAndUpdateCronVolumeBackups();
  backup.CleanupAndUpdateCronMicroVMBackups();
  // The backup containers are read once the engine's containers are listed, so that one which
  // starts in the meantime is kept too.
  clients_.docker->StopAndRemoveUnusedContainers(
      expected, [&backup] { return backup.GetBackupContainerIds(); });
  // Follows the container clean-up, because it treats every container outside the list as already
  // removed from the host.
  eventOrder_->ForgetAllBut(expected);
  // Gets the message's whole service list, including services without a replica on this instance.
  backup.RunForceBackupsAndRestores(message->Services, !settings_.IsMutu);
}

void Worker::handleInitInstanceMessage(const std::string& payload, bool firstEvent) {
  auto message =
      roleworker::DecodePayload<openapi::GetInstanceInitResponse>("[INIT_INSTANCE]", payload);
  if (!message) return;
  // Held until the handler returns, so a delivery that arrives during a slow bring-up is dropped
  // instead of starting the services twice.
  jobmanager::JobKey key(jobs(), "init-instance");
  if (!key) {
    log::Print("[INIT_INSTANCE] Init instance is already in progress");
    return;
  }
  if (!hostservices::IsInitStatus(message->Instance.Status)) return;

  // The agent comes first, and its failure is the one sent to the orchestrator as an error. A
  // later failure is only logged. Either way the subscription stays open, so the next init message
  // goes through the whole sequence again.
  if (auto agent = clients_.spire->RunAgent(false); !agent) {
    auto report = InitReport(*message);
    report.Error = agent.error().message();
    (void)clients_.orchestrator->UpdateInstanceStatus(Context::Background(), report);
    return;
  }
  if (auto shipper = clients_.vector->RunVectorClient(firstEvent); !shipper) {
    log::Printf("[INIT_INSTANCE] Failed to run VectorClient: {}", shipper.error());
    return;
  }
  auto report = InitReport(*message);
  report.WireguardPublicKey = clients_.wireguard->GetPublicKey();
  report.Success = true;
  if (auto sent = clients_.orchestrator->UpdateInstanceStatus(Context::Background(), report);
      !sent) {
    log::Printf("[INIT_INSTANCE] Failed to update instance status: {}", sent.error());
    return;
  }
  // Uses the token already chosen for the report, so both calls of one init present the same one.
  if (auto ready = clients_.orchestrator->TriggerWorkerReady(report.Jwt); !ready) {
    log::Printf("[INIT_INSTANCE] Failed to trigger worker ready: {}", ready.error());
    return;
  }
  // Reached only after the orchestrator has accepted both calls; marking the exporter ready or
  // cancelling the subscription sooner would leave a failed init without another try.
  clients_.stats->SetReady();
  log::Print("[INIT_INSTANCE] Job completed successfully, stopping instance message listener");
  CancelSubscription(kInitSubscription);
}

void Worker::handleSshMessage(const std::string& payload) {
  auto message = roleworker::DecodePayload<openapi::ListSshResponse>("[SSH]", payload);
  if (!message) return;
  log::Printf("[SSH] Received {} ssh connections", message->Ssh.size());
  orchestrator::SetJWT(message->Jwt);
  std::vector<SshParams> open;
  for (const auto& ssh : message->Ssh) {
    // Keeps an access that has been opened and not yet closed: a zero OpenedAt is still waiting,
    // and a set ClosedAt is over. A closed access is thus withdrawn by being absent from the list.
    if (ssh.OpenedAt.IsZero() || !ssh.ClosedAt.IsZero()) continue;
    open.push_back(SshParams{.PublicIp = ssh.PublicIp,
                             .ServiceUuid = "",
                             .ServiceType = ssh.ServiceType,
                             .SshUuid = ssh.ServiceSshUuid,
                             .InstancePrivateIp = ssh.InstancePrivateIp,
                             .PublicKey = ssh.PublicKey,
                             .ContainerId = ssh.ContainerId,
                             .Command = ssh.Command});
  }
  // Both updates are made even with an empty list, so that closing the last access reaches the
  // files too, and a failure of the first does not hold back the second.
  if (auto keys = clients_.sshRule->UpdateInstanceAuthorizedKeys(open); !keys) {
    log::Printf("[SSH] Failed to update instance authorized keys: {}", keys.error());
  }
  if (auto mapping = clients_.sshRule->UpdateMapping(open); !mapping) {
    log::Printf("[SSH] Failed to update mapping: {}", mapping.error());
  }
}

void Worker::handleTopologyMessage(const std::string& payload) {
  hostservices::HandleTopologyMessage(jobs(), *clients_.wireguard, *clients_.spire, "instance",
                                      payload);
}

}  // namespace kestovan::instanceworker
