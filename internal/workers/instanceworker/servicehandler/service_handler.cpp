/*
 * Brings one replica or cron run to its wanted state and reports the outcome to the orchestrator.
 * Run sets up the Envoy sidecar, then takes the container or the micro virtual machine road; both
 * first ask whether a restart is needed and skip the start when it is not. Pause stops and cleans
 * up, and CronRun starts a one-off container unless one is there already. A failing step in Run
 * usually reports and returns, so later steps may rely on earlier ones. Starting or pausing a
 * machine is guarded by a lock named after its service.
 */
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

#include <utility>

#include "internal/backup/database_link.hpp"
#include "internal/base/log.hpp"
#include "internal/events/event_bus.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/metadata/resource_lock.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/orchestrator/report_decision.hpp"
#include "internal/workers/instanceworker/servicehandler/startup_health_checks.hpp"

namespace kestovan::servicehandler {
namespace {

// One text for the log line, the reported failure and the error of stopMicroVM.
constexpr char kNoMicroVMManager[] = "micro virtual machine manager not available";

// A replica is a micro virtual machine when its service names a machine image and no container
// image.
bool OnMicroVMPath(const Service& service) {
  // A container image wins when both are named. With neither, this is false as well, and Run
  // starts nothing.
  return service.ServiceConfiguration.Docker.Image.empty() &&
         !service.ServiceConfiguration.Microvm.Image.empty();
}

void LogInProgress(const std::string& containerId) {
  log::Printf("[SERVICE] Container {} is already in progress, skipping", containerId);
}

// The machine's run lock, taken before the run creates or starts the machine: nothing when a
// backup or restore holds it, also one whose host script an earlier worker left running (the
// run is then skipped as one in progress); a lock that cannot be taken fails the run.
std::optional<metadata::ResourceLock> LockMachine(const Service& service,
                                                  const std::string& containerId,
                                                  const replicareport::ReplicaReport& report) {
  // The lock is named after the service, not the container, so replicas of one service compete for
  // the same lock. The caller gets nullopt both when it is held and when taking it failed; only
  // the second case is reported as a failure.
  auto lock = metadata::ResourceLock::TryLock(metadata::MicrovmRunLockName(service.ServiceUuid));
  if (!lock) {
    log::Printf("[SERVICE] Failed to lock micro virtual machine {}: {}", containerId, lock.error());
    report.Failure(lock.error().message());
    return std::nullopt;
  }
  if (!lock->has_value()) LogInProgress(containerId);
  return std::move(*lock);
}

}  // namespace

// Claims containerId as a job key and hands the key to the caller. Nothing comes back when the key
// could not be had, and the log line is then the only trace: no failure is reported.
std::optional<jobmanager::JobKey> TakeContainerKey(jobmanager::Manager& jobs,
                                                   const std::string& containerId) {
  jobmanager::JobKey key(jobs, containerId);
  if (!key) {
    LogInProgress(containerId);
    return std::nullopt;
  }
  return key;
}

// incus may be null and is tested before use; docker, backup and orchestrator are used without a
// test and must be set.
DefaultServiceHandler::DefaultServiceHandler(std::shared_ptr<DockerClient> docker,
                                             std::shared_ptr<BackupClient> backup,
                                             std::shared_ptr<IncusClient> incus,
                                             std::shared_ptr<OrchestratorClient> orchestrator,
                                             std::string jobName)
    : docker_(std::move(docker)),
      backup_(std::move(backup)),
      incus_(std::move(incus)),
      orchestrator_(std::move(orchestrator)),
      jobName_(std::move(jobName)) {}

// The sidecar is settled before the workload, because runMicroVM later asks for the sidecar's
// address and a failed reload must keep the workload from being started. A service that names no
// image at all ends after the sidecar step without a report.
void DefaultServiceHandler::Run(const Service& service, const Replica& replica, bool freshStart) {
  const std::string& containerId = replica.ContainerId;
  // A job ID that could not be stored is logged and does not stop the run.
  if (auto stored = metadata::SetContainerJobId(containerId, service.JobId); !stored) {
    log::Printf("[SERVICE] Failed to store jobId for container {}: {}", containerId,
                stored.error());
  }
  const Reporter report(*orchestrator_, service, containerId, jobName_);

  const bool hasContainerImage = !service.ServiceConfiguration.Docker.Image.empty();
  const bool hasMicroVMImage = OnMicroVMPath(service);
  // Links or published ports are what make a sidecar necessary. Without either, a sidecar left
  // from an earlier configuration is stopped in the else branch.
  if (!service.Links.empty() || !replica.Ports.empty()) {
    std::string microVMAddr;
    if (hasMicroVMImage && incus_) {
      // On a first run the machine may not exist yet, so a failed lookup is no error here and
      // leaves the address empty. runMicroVM reloads the sidecar again once the machine has one.
      if (auto address = incus_->GetMicroVMIPV4Address(containerId)) microVMAddr = *address;
    }
    if (auto reloaded = docker_->ReloadEnvoyProxy(service, containerId, replica.Ports, freshStart,
                                                  true, microVMAddr);
        !reloaded) {
      log::Printf("[SERVICE] Failed to reload envoy proxy: {}", reloaded.error());
      report.Failure(reloaded.error().message());
      return;
    }
  } else {
    docker_->StopEnvoyProxy(containerId);
  }

  if (hasContainerImage) {
    runContainer(service, replica, freshStart, report);
  } else if (hasMicroVMImage) {
    runMicroVM(service, replica, freshStart, report);
  }
}

// Does the re-creation steps only when the engine client asks for them; an unchanged container
// goes straight to finishContainerRun. The steps run from preparation to start to health checks,
// and the first failure is reported and ends the run.
void DefaultServiceHandler::runContainer(const Service& service, const Replica& replica,
                                         bool freshStart, const Reporter& report) {
  const std::string& containerId = replica.ContainerId;
  log::Printf("[SERVICE] Trying to load docker image: {}",
              service.ServiceConfiguration.Docker.Image);
  auto needed =
      docker_->NeedsContainerRestart(service, containerId, freshStart, replica.IsOutdated);
  if (!needed) {
    log::Printf("[SERVICE] Failed to check if container needs restart: {}", needed.error());
    report.Failure(needed.error().message());
    return;
  }
  // Stays unset when nothing was re-created, which tells the later sync that this run worked out
  // no checks of its own.
  std::optional<std::vector<RunnableHealthCheck>> ranChecks;
  if (needed->needed) {
    log::Printf("[SERVICE] Container {} needs restart", containerId);
    // This step and the git pull come before the health check tasks are stopped, so a failure in
    // either leaves those tasks as they were.
    if (auto ran = docker_->RunPreStartSideTask(service, replica); !ran) {
      log::Printf("[SideTask] Do not start container because of pre-start side task error: {}",
                  ran.error());
      report.Failure(ran.error().message());
      return;
    }
    if (auto pulled = docker_->PullGitVolume(service, replica); !pulled) {
      log::Printf("[SideTask] Do not start container because of git side task error: {}",
                  pulled.error());
      // The orchestrator gets a fixed text; the cause is only in the log.
      report.Failure("Error pulling git volume");
      return;
    }
    // Stopped ahead of the restore and the re-creation, so that the tasks do not probe a container
    // that is being replaced.
    docker_->StopHealthChecksForContainer(containerId, true);
    // The volumes have to be filled before the container starts on them.
    if (auto restored = backup_->RunRestoreVolumePretasks(service, replica); !restored) {
      log::Printf("[InstanceWorker] Failed to restore volume: {}", restored.error());
      report.Failure(restored.error().message());
      return;
    }
    if (auto started = docker_->RunContainer(service, containerId, true, true); !started) {
      report.Failure(started.error().message());
      return;
    }
    auto checks = docker_->HealthChecksToRun(service, containerId);
    // An error in working out the checks takes the same road as a failed check. Past this test
    // checks is known to hold a value, which is why it can be moved from below.
    if (auto healthy = checks ? executeHealthChecks(*docker_, containerId, *checks, SleepThread)
                              : Result<>(Fail(checks.error()));
        !healthy) {
      log::Printf("[SERVICE] Container {} failed health checks: {}", containerId, healthy.error());
      report.Failure("Health checks failed");
      return;
    }
    ranChecks = std::move(*checks);
  }
  finishContainerRun(service, replica, *needed, std::move(ranChecks), report);
}

// Shared end of a container run, re-created or not: report the status, bring the check tasks in
// line, run the post-start task, trigger the database restore, report again and publish the event.
void DefaultServiceHandler::finishContainerRun(
    const Service& service, const Replica& replica, const RestartCheck& check,
    std::optional<std::vector<RunnableHealthCheck>> checks, const Reporter& report) {
  const std::string& containerId = replica.ContainerId;
  const bool recreated = check.needed;
  // A container the run left as it is shows the status the re-creation check just read.
  const bool success =
      check.success ? *check.success : docker_->GetLocalContainerStatus(containerId).second;
  if (report.ReportLocalStatus(success)) {
    log::Printf("[SERVICE] Notifying orchestrator that container {} is done", containerId);
  }
  docker_->SyncHealthChecksForContainer(service, replica, std::move(checks));
  // Starts out as success, so a run that re-created nothing passes the test below.
  Result<> postStart;
  if (recreated) postStart = docker_->RunPostStartSideTask(service, replica);
  // Comes before the test of postStart, so the restore is triggered even when the post-start task
  // failed.
  backup_->TriggerDatabaseRestore(service, service.CronHistory, recreated);
  if (!postStart) {
    // This failure follows the status report above and ends the run without the second report and
    // without the event.
    report.Failure(postStart.error().message());
    return;
  }
  // The second check reads the engine again only when this run started the container (its
  // post-start task may have changed it); a container the run did not touch is taken as the
  // first check read it. The decision is made again either way, so a first report that did not
  // go through is sent again (the status cache drops one that did).
  report.ReportLocalStatus(recreated ? docker_->GetLocalContainerStatus(containerId).second
                                     : success);
  // Also published for a container the run left as it was, so a subscriber can get it repeatedly
  // for the same container.
  events::Publish(events::ContainerEvent{.Type = std::string(events::kContainerStarted),
                                         .Service = service,
                                         .Replica = replica,
                                         .CronHistory = {}});
}

// Creates and starts the machine when needed, then applies addresses, network rules and egress
// ports on each run that has links or ports, also when the machine was already running.
void DefaultServiceHandler::runMicroVM(const Service& service, const Replica& replica,
                                       bool freshStart, const Reporter& report) {
  const std::string& containerId = replica.ContainerId;
  if (!incus_) {
    log::Printf("[SERVICE] Cannot run micro virtual machine {}: {}", containerId,
                kNoMicroVMManager);
    report.Failure(kNoMicroVMManager);
    return;
  }
  auto needed = incus_->NeedsMicroVMRestart(service, containerId, freshStart, replica.IsOutdated);
  if (!needed) {
    log::Printf("[SERVICE] Failed to check if container needs restart: {}", needed.error());
    report.Failure(needed.error().message());
    return;
  }
  const auto& backupConfiguration = service.ServiceConfiguration.Microvm.BackupConfiguration;
  // The lock lives until the end of this block. The network steps further down run without it.
  if (*needed) {
    auto machineLock = LockMachine(service, containerId, report);
    if (!machineLock) return;
    // Only a machine created by this run gets the restore; one that exists is just started. An
    // empty S3Endpoint skips the restore too.
    if (!incus_->MicroVMExists(containerId)) {
      if (auto created = incus_->CreateMicroVM(service, containerId); !created) {
        report.Failure(created.error().message());
        return;
      }
      if (!backupConfiguration.S3Endpoint.empty()) {
        // The restore takes the lock itself, for its script; taken back once the restore is
        // over, so that the machine is not started beside another restore.
        machineLock.reset();
        const MicrovmRestoreInfo info{.ResourceUuid = service.ServiceUuid,
                                      .ResourceId = service.ServiceId,
                                      .EnvironmentUuid = service.EnvironmentUuid,
                                      .WorkspaceUuid = service.WorkspaceUuid,
                                      .RestoreArchive = "",
                                      .BackupConfiguration = backupConfiguration};
        (void)backup_->RunMicrovmRestore(info, containerId, false);
        machineLock = LockMachine(service, containerId, report);
        // Leaving here keeps the new machine created but not started.
        if (!machineLock) return;
      }
    }
    if (auto started = incus_->StartMicroVM(containerId); !started) {
      report.Failure(started.error().message());
      return;
    }
  }
  // Placed after the start because the machine's own address is needed below.
  if (!service.Links.empty() || !replica.Ports.empty()) {
    // Relies on the sidecar that Run loaded under the same condition on links and ports.
    auto envoyAddress = docker_->GetEnvoyIpAddress(containerId);
    if (!envoyAddress) {
      log::Printf("[SERVICE] Failed to get envoy container's IP: {}", envoyAddress.error());
      report.Failure(envoyAddress.error().message());
      return;
    }
    // Unlike the lookup in Run, a missing address ends the run here, since the network rules
    // cannot be written without it.
    auto microVMAddress = incus_->GetMicroVMIPV4Address(containerId);
    if (!microVMAddress) {
      log::Printf("[SERVICE] Failed to get envoy container's IP: {}", microVMAddress.error());
      report.Failure(microVMAddress.error().message());
      return;
    }
    // Opens the service's ports with the sidecar as source and the machine as destination.
    if (auto acl = incus_->UpdateNetworkAcl(service.Ports, *envoyAddress, *microVMAddress); !acl) {
      log::Printf("[SERVICE] Failed to update Network ACL: {}", acl.error());
      report.Failure(acl.error().message());
      return;
    }
    // The machine keeps running behind its old sidecar configuration; a later delivery
    // reloads it again.
    if (auto reloaded = docker_->ReloadEnvoyProxy(service, containerId, replica.Ports, freshStart,
                                                  true, *microVMAddress);
        !reloaded) {
      log::Printf("[SERVICE] Failed to reload envoy proxy: {}", reloaded.error());
    }
    // Called with an empty list when the service has ports but no links.
    if (auto bound = incus_->BindEgressPorts(containerId, service.Links, *envoyAddress); !bound) {
      log::Printf("[SERVICE] Failed to Bind egress ports form incus container: {}", bound.error());
      report.Failure(bound.error().message());
      return;
    }
  }
  auto shown = orchestrator::GetContainerStatusFromService(service, containerId);
  // Keeps a repeated run from reporting what is already shown. Done with Success true sends
  // nothing; Done with Success false, or another status, sends the report.
  if (!(shown.Status == openapi::kStatusDone && shown.Success)) {
    log::Printf("[SERVICE] Notifying orchestrator that container {} is done", containerId);
    report.Done(true);
  }
}

// Stops a machine first where there is one, then cleans up on the engine, and reports done only
// when both went well.
void DefaultServiceHandler::Pause(const Service& service, const Replica& replica) {
  const std::string& containerId = replica.ContainerId;
  const Reporter report(*orchestrator_, service, containerId, jobName_);
  // A machine has no container on the engine, so the clean-up alone would leave it running.
  // The clean-up runs even when the stop failed: a paused replica keeps no sidecar either way.
  // A machine that a backup or restore holds is left to it, as by a run.
  const bool microVM = OnMicroVMPath(service);
  // Declared outside the branch so that the lock is held through the stop and the clean-up, until
  // Pause returns.
  std::optional<metadata::ResourceLock> machineLock;
  if (microVM) {
    machineLock = LockMachine(service, containerId, report);
    if (!machineLock) return;
  }
  // A container has no separate stop step, so this counts as success and the clean-up alone
  // decides.
  const Result<> stopped = microVM ? stopMicroVM(containerId) : Result<>{};
  const Result<> cleaned = docker_->CleanupContainer(containerId, true);
  // The stop error goes first: when both failed, it is the one logged and reported. The reference
  // binds to one of the two locals, so nothing is copied.
  if (const Result<>& paused = stopped ? cleaned : stopped; !paused) {
    log::Printf("[SERVICE] Failed to pause container {}: {}", containerId, paused.error());
    report.Failure(paused.error().message());
    return;
  }
  report.Done(true);
  events::Publish(events::ContainerEvent{.Type = std::string(events::kContainerStopped),
                                         .Service = service,
                                         .Replica = replica,
                                         .CronHistory = {}});
}

Result<> DefaultServiceHandler::stopMicroVM(const std::string& containerId) {
  if (!incus_) return Failf("{}", kNoMicroVMManager);
  auto stopped = incus_->StopMicroVM(containerId);
  // A machine that is not there counts as stopped, so pausing a replica twice does not fail.
  if (!stopped && stopped.error().IsNotFound()) return {};
  return stopped;
}

// Safe to call again for the same delivery: a finished entry or an existing container keeps the
// run from being started twice. Only a failure to start is reported from here; a start that worked
// sends nothing.
void DefaultServiceHandler::CronRun(const Service& service, const CronEntry& cron) {
  const std::string& containerId = cron.ContainerId;
  if (cron.Status == openapi::kStatusDone) {
    log::Printf("[SERVICE] Cron run {} is done, not run again", containerId);
    return;
  }
  if (cronContainerExists(service, containerId)) return;
  if (auto started = startCronRun(service, cron); !started) {
    openapi::UpdateCronHistoryRequest request;
    request.Success = false;
    request.Error = started.error().message();
    orchestrator_->DoneContainerCron(
        service.ServiceUuid, containerId, request,
        {{"x-jwt-token", orchestrator::GetJWT()}, {"x-job-id", service.JobId}});
  }
}

// True means that CronRun must not start anything, which includes the case where the engine gave
// no answer.
bool DefaultServiceHandler::cronContainerExists(const Service& service,
                                                const std::string& containerId) {
  auto presence = docker_->GetContainerPresence(containerId);
  if (!presence) {
    // Nothing is started over a container the engine could not show; the next delivery
    // looks again.
    log::Printf("[SERVICE] Failed to inspect cron container {}: {}", containerId, presence.error());
    return true;
  }
  switch (*presence) {
    case ContainerPresence::kAbsent:
      return false;
    case ContainerPresence::kRunning:
      log::Printf("[SERVICE] Cron container {} is already running, not started again", containerId);
      return true;
    case ContainerPresence::kExited:
      log::Printf("[SERVICE] Cron container {} has ended, reporting its end", containerId);
      // The container ended earlier, so its end is reported now instead of the run being repeated.
      docker_->ReportCronEnd(service.ServiceUuid, containerId);
      return true;
  }
  // Reached only by a value outside the three cases, and then nothing is started either.
  return true;
}

// Prepares the sidecar where links ask for one, then starts the run either through the backup
// client or as a plain container. A returned error becomes the failed cron report in CronRun.
Result<> DefaultServiceHandler::startCronRun(const Service& service, const CronEntry& cron) {
  const std::string& containerId = cron.ContainerId;
  if (auto stored = metadata::SetContainerJobId(containerId, service.JobId); !stored) {
    log::Printf("[SERVICE] Failed to store jobId for container {}: {}", containerId,
                stored.error());
  }
  // The backup configuration's UUID alone decides between a database run and a plain one.
  const bool isDatabaseRun = !cron.BackupInfo.DatabaseBackupConfigurationUuid.empty();
  // A copy, because a database run replaces the links; the notifications below still get the
  // service as delivered.
  Service run = service;
  if (isDatabaseRun) {
    auto link = backup::BuildDatabaseBackupLink(service);
    if (!link) {
      log::Printf("[SERVICE] Failed to run backup cron container {}: {}", containerId,
                  link.error());
      backup_->NotifyDatabaseBackupOrRestoreDone(service, cron, link.error());
      return Fail(link.error());
    }
    // The database link takes the place of the service's own links and is not added to them. A
    // service with three links runs its backup with one, so the reload below always applies to a
    // database run.
    run.Links = {std::move(*link)};
  }
  if (!run.Links.empty()) {
    // A cron run publishes no ports and is no machine, hence the empty port list and address; it
    // is always treated as a fresh start.
    if (auto reloaded = docker_->ReloadEnvoyProxy(run, containerId, {}, true, true, "");
        !reloaded) {
      backup_->NotifyDatabaseBackupOrRestoreDone(service, cron, reloaded.error());
      return Fail(reloaded.error());
    }
  }
  // Carries run, with the links in use, and the cron entry in place of a replica. It is sent
  // before the container is started, so it does not prove that the start worked.
  events::Publish(events::ContainerEvent{.Type = std::string(events::kContainerStarted),
                                         .Service = run,
                                         .Replica = {},
                                         .CronHistory = cron});
  if (isDatabaseRun) {
    if (auto ran = backup_->RunDatabaseBackupOrRestoreContainer(run, cron); !ran) {
      log::Printf("[SERVICE] Failed to run backup cron container {}: {}", containerId, ran.error());
      return Fail(ran.error());
    }
    return {};
  }
  if (auto ran = docker_->RunContainer(run, containerId, true, true); !ran) {
    log::Printf("[SERVICE] Failed to run cron container {}: {}", containerId, ran.error());
    return Fail(ran.error());
  }
  return {};
}

}  // namespace kestovan::servicehandler
