/*
 * Turns messages from the environment list stream into host commands that launch or stop servers,
 * and reports results to the orchestrator. In each entry a stopped server is looked at first and
 * ends the entry; a pending one must pass the capacity check, get its group's job key and win the
 * claim, in that order, before its launch task starts. The tasks build a shell line, run it
 * through the executor and report with the token that came in the entry. Settings, filters and
 * worker id are const, so the tasks read them without a lock.
 */
#include "internal/workers/provisionerworker/provisioner_worker.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/env.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/orchestrator/url.hpp"
#include "internal/utils/cmd/shell.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "internal/workers/roleworker/process_token.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::provisionerworker {
namespace {

// The role's operations through the stateless orchestrator facade.
class FacadeClient final : public OrchestratorClient {
 public:
  Result<> ClaimEnvironmentGroupServerInit(
      const openapi::ClaimEnvironmentGroupServerInitRequest& request) override {
    return client_.ClaimEnvironmentGroupServerInit(request);
  }
  Result<std::vector<openapi::EnvironmentGroupServerInit>> ListEnvironmentGroupServerInitsByWorker(
      std::string_view workerId) override {
    return client_.ListEnvironmentGroupServerInitsByWorker(workerId);
  }
  Result<> UpdateEnvironmentDeleteStatus(
      const openapi::UpdateInstanceStatusRequest& request) override {
    return client_.UpdateEnvironmentDeleteStatus(request);
  }
  Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest& request,
      const orchestrator::EnvironmentServerInfo& result) override {
    return client_.UpdateEnvironmentGroupServerInitStatus(request, result);
  }

 private:
  orchestrator::Client client_;
};

// "%.2f", with Go's texts for the values that are not finite.
std::string TwoDecimals(double value) {
  // fmt would write these values as "nan" and "inf", so they are caught before the format call.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", value);
}

}  // namespace

std::string LaunchCommandLine(std::string_view serverLaunchCmd,
                              const openapi::EnvironmentGroupServerInit& init,
                              std::string_view orchestratorUrl) {
  using cmd::ShellQuote;
  return fmt::format(
      "{} --environment-group-uuid={} --server-instance-token={} --private-ip={} "
      "--orchestrator-url={} --worker-url={} --kestovan-script-url={} --cpu={} --memory={} "
      "--root-size={}",
      serverLaunchCmd, ShellQuote(init.EnvironmentGroupUuid),
      ShellQuote(init.ServerInstanceAccessToken), ShellQuote(init.PrivateIp),
      ShellQuote(orchestratorUrl), ShellQuote(init.WorkerUrl),
      ShellQuote(fmt::format("{}/{}", init.InstallScriptUrl, init.InstallScriptVersion)),
      ShellQuote(init.Cpu), ShellQuote(init.Memory), ShellQuote(init.Disk));
}

std::string StopCommandLine(std::string_view serverStopCmd, std::string_view environmentGroupUuid) {
  return fmt::format("{} --environment-group-uuid={}", serverStopCmd,
                     cmd::ShellQuote(environmentGroupUuid));
}

// A text that counts as 0 has a different effect on each side of the check: on a job it takes up
// no room, while as a total it leaves room only for jobs that ask for 0. A negative value such as
// "-2" would lower the used sum and make room that is not there.
double ParseCapacity(std::string_view value) {
  std::string_view digits = value;
  // A leading "+" is allowed, as the orchestrator's own number parser allows it.
  if (digits.starts_with('+')) {
    // from_chars takes a minus sign but no plus, so the plus is dropped here; "+-1" and "++1" are
    // then refused for their second sign.
    digits.remove_prefix(1);
    if (digits.starts_with('-') || digits.starts_with('+')) return 0;
  }
  double parsed = 0;
  const char* end = digits.data() + digits.size();
  // The general format reads "1.5" and "1e3" but no hexadecimal, and from_chars skips no blanks.
  auto [stop, error] = std::from_chars(digits.data(), end, parsed, std::chars_format::general);
  // The whole text must be used up: "4GB" stops at the G and "0x10" at the x, so both count as 0.
  // "1e400" is refused through the range error.
  if (digits.empty() || error != std::errc() || stop != end) return 0;
  // One "nan" would make every later sum NaN and no job would ever fit again.
  if (!std::isfinite(parsed) || parsed < 0) return 0;
  return parsed;
}

// The worker id names this worker in claims, in the listing of held jobs and in the match against
// stopped servers, so it has to be the same id the orchestrator knows.
Worker::Worker(Settings settings, std::shared_ptr<OrchestratorClient> orchestrator,
               std::shared_ptr<CommandExecutor> commandExecutor,
               std::map<std::string, std::string> filters, std::string workerId,
               orchestrator::SSEClient sseClient, jobmanager::Manager& jobs)
    : RoleWorker("Stopping provisioner worker", jobs),
      sseClient_(sseClient),
      settings_(std::move(settings)),
      orchestrator_(std::move(orchestrator)),
      commandExecutor_(std::move(commandExecutor)),
      filters_(std::move(filters)),
      workerId_(std::move(workerId)) {}

void Worker::Start() {
  roleworker::SignProcessTokenOrExit(settings_.JwtSecret);
  std::string path = orchestrator::GetEnvironmentListListenUrl(filters_);
  log::Printf("[Provisioner] Listening on {} with filters: {}, capacity: cpu={} memory={} disk={}",
              path, text::FormatMap(filters_), settings_.TotalCpu, settings_.TotalMemory,
              settings_.TotalDisk);
  // Subscribing comes last because messages can reach the handler from here on. The lambda holds a
  // bare this; the destructor calls EndTasks while the members are still alive.
  Subscribe("environment list", roleworker::ListenTo(sseClient_, path),
            [this](const std::string& line, bool) { handleProvisionningMessage(line); });
}

// Capacity query and claim run right here, one entry after another, and only the commands move to
// other tasks. Each pending entry is therefore checked after the claims of the entries before it.
void Worker::handleProvisionningMessage(const std::string& line) {
  auto message =
      roleworker::DecodePayload<openapi::ListEnvironmentGroupServersResponse>("[SSE]", line);
  // One field that does not decode drops the whole message, with all its entries.
  if (!message) return;
  for (const auto& entry : message->EnvironmentGroupServers) {
    const auto& stopped = entry.StoppedServerInstance;
    const auto& running = entry.RunningServerInstance;
    // An empty id means that the entry has no such server.
    if (!stopped.Id.empty()) {
      // A stopped server is never launched again from the same entry, whoever stops it.
      if (stopped.WorkerId.empty() || stopped.WorkerId == workerId_) {
        log::Printf("[SSE] Received stopped group environment: {}", stopped.EnvironmentGroupUuid);
        startDelete(entry.Jwt, stopped);
      }
      continue;
    }
    // Tested before the capacity query, so an entry with nothing to launch costs no request.
    if (running.Id.empty() || running.Status != "PENDING") continue;
    auto enough = hasEnoughResources(running);
    // Two different answers: no value means the listing failed, a false value means the job does
    // not fit. In both cases the job is left unclaimed.
    if (!enough) {
      log::Printf("[SSE] Failed to check resources: {}", enough.error());
      continue;
    }
    if (!*enough) {
      log::Printf("[SSE] Not enough resources to handle job {} (env group {}), skipping",
                  running.Id, running.EnvironmentGroupUuid);
      continue;
    }
    // The key comes before the claim: a claimed job always gets its launch task, or a report
    // that the task could not start.
    jobmanager::JobKey key(jobs(), running.EnvironmentGroupUuid);
    if (!key) {
      log::Printf("[LAUNCH] Environment group {} is already in progress",
                  running.EnvironmentGroupUuid);
      continue;
    }
    // When the claim fails, leaving this round of the loop destroys the key, and the group is free
    // again.
    if (!claimEnvironmentGroupServerInitJob(running.Id)) continue;
    log::Printf("[SSE] Received pending group environments: {}", running.EnvironmentGroupUuid);
    startLaunch(entry.Jwt, running, std::move(key));
  }
}

// Usage is not counted locally but asked for anew on each call. With a total memory of 8 and held
// jobs of 1 and 2, a job of 5 still fits (8 >= 8) and one of 5.5 does not. An error comes back
// only when the listing fails.
Result<bool> Worker::hasEnoughResources(const openapi::EnvironmentGroupServerInit& init) {
  auto held = orchestrator_->ListEnvironmentGroupServerInitsByWorker(workerId_);
  if (!held) return Fail(Wrap("failed to list running inits", held.error()));
  double usedCpu = 0, usedMemory = 0, usedDisk = 0;
  for (const auto& job : *held) {
    usedCpu += ParseCapacity(job.Cpu);
    usedMemory += ParseCapacity(job.Memory);
    usedDisk += ParseCapacity(job.Disk);
  }
  double newCpu = ParseCapacity(init.Cpu), newMemory = ParseCapacity(init.Memory),
         newDisk = ParseCapacity(init.Disk);
  double totalCpu = ParseCapacity(settings_.TotalCpu),
         totalMemory = ParseCapacity(settings_.TotalMemory),
         totalDisk = ParseCapacity(settings_.TotalDisk);
  bool fits = totalCpu >= newCpu + usedCpu && totalMemory >= newMemory + usedMemory &&
              totalDisk >= newDisk + usedDisk;
  if (!fits) {
    // The figures are rounded for the log, the check is not: 3.5 used plus 0.501 asked against 4
    // is refused, yet reads 3.50+0.50/4.00.
    log::Printf("[RESOURCES] Capacity check failed: CPU {}+{}/{}, Memory {}+{}/{}, Disk {}+{}/{}",
                TwoDecimals(usedCpu), TwoDecimals(newCpu), TwoDecimals(totalCpu),
                TwoDecimals(usedMemory), TwoDecimals(newMemory), TwoDecimals(totalMemory),
                TwoDecimals(usedDisk), TwoDecimals(newDisk), TwoDecimals(totalDisk));
  }
  return fits;
}

// Any failure of the request gives false, not just a job lost to another worker; the handler then
// skips the entry.
bool Worker::claimEnvironmentGroupServerInitJob(const std::string& jobId) {
  openapi::ClaimEnvironmentGroupServerInitRequest request;
  request.JobId = jobId;
  request.WorkerId = workerId_;
  if (auto claimed = orchestrator_->ClaimEnvironmentGroupServerInit(request); !claimed) {
    log::Printf("[SSE] Failed to claim job {} (another worker may have claimed it): {}", jobId,
                claimed.error());
    return false;
  }
  log::Printf("[SSE] Successfully claimed job {} for worker {}", jobId, workerId_);
  return true;
}

void Worker::startLaunch(const std::string& token, const openapi::EnvironmentGroupServerInit& init,
                         jobmanager::JobKey key) {
  // Token and init are copied into the lambda because the references point into the decoded
  // message, which is gone once the handler returns, while the task may still be running.
  if (GoWithKey("launch " + init.EnvironmentGroupUuid, std::move(key),
                [this, token, init] { handleLaunch(token, init); })) {
    return;
  }
  // The job is claimed: the orchestrator must hear that its launch did not start.
  orchestrator::EnvironmentServerInfo result;
  result.Error = "cannot start the launch task";
  log::Printf("[LAUNCH] Error: {}", result.Error);
  // Sent from the stream's own task, since the launch has none.
  reportLaunch(token, init, result);
}

// A stop needs neither capacity nor a claim, so the key is the only gate. A group that is already
// in progress is skipped without a report.
void Worker::startDelete(
    const std::string& token,
    const openapi::ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped& stopped) {
  jobmanager::JobKey key(jobs(), stopped.EnvironmentGroupUuid);
  if (!key) {
    log::Printf("[DELETE] Environment group {} is already in progress",
                stopped.EnvironmentGroupUuid);
    return;
  }
  GoWithKey("delete " + stopped.EnvironmentGroupUuid, std::move(key),
            [this, token, stopped] { handleDelete(token, stopped); });
}

void Worker::handleLaunch(const std::string& token,
                          const openapi::EnvironmentGroupServerInit& init) {
  // The stop runs only for REDEPLOYED. In a dry run it counts as a success, so the launch part is
  // still logged and reported.
  if (init.DesiredState == "REDEPLOYED" && !deleteServerInstance(init.EnvironmentGroupUuid)) {
    return;
  }
  const std::vector<std::string_view> secrets = {init.ServerInstanceAccessToken};
  std::string line =
      LaunchCommandLine(settings_.ServerLaunchCmd, init, orchestrator::GetOrchestratorUrl());
  // Only this masked copy may be logged; the executor gets the line with the real token.
  std::string shown = cmd::MaskSecrets(line, secrets);

  orchestrator::EnvironmentServerInfo result;
  if (settings_.IgnoreIncus) {
    log::Printf("[LAUNCH] Ignoring Incus LAUNCH commands: {}", shown);
  } else {
    log::Printf("[LAUNCH] Executing command: {}", shown);
    roleworker::CommandOutput outcome = commandExecutor_->ExecuteCommand(line);
    if (outcome.error) {
      std::string error = cmd::MaskSecrets(outcome.error->message(), secrets);
      // If the standard error was cut at its size limit, it can end in the first part of the
      // token, which a search for the whole token would miss. The end option covers that tail.
      std::string errorOutput = cmd::MaskSecrets(roleworker::OutputText(outcome.error_output),
                                                 secrets, {.end = outcome.error_output_cut});
      log::Printf("[LAUNCH] Error: {}: {}", error, errorOutput);
      result.Error = fmt::format("{}: {}", error, errorOutput);
    }
  }

  // Success sends neither success nor error: the server reports its own once initialised.
  reportLaunch(token, init, result);
}

// Shared by a launch that ran and one whose task could not start; result.Error tells them apart
// from a success, for which it stays empty. A report that cannot be sent is logged and not
// repeated.
void Worker::reportLaunch(const std::string& token, const openapi::EnvironmentGroupServerInit& init,
                          const orchestrator::EnvironmentServerInfo& result) {
  openapi::UpdateInstanceStatusRequest request;
  request.Jwt = token;
  request.JobId = init.Id;
  request.EnvironmentGroupUuid = init.EnvironmentGroupUuid;
  if (auto sent = orchestrator_->UpdateEnvironmentGroupServerInitStatus(request, result); !sent) {
    log::Printf("[LAUNCH] Failed to update environment group server init status: {}", sent.error());
  }
}

// Serves both the stop task and the first step of a redeploy. The standard error is only logged
// here; the caller gets the bare error.
Result<> Worker::deleteServerInstance(const std::string& environmentGroupUuid) {
  std::string line = StopCommandLine(settings_.ServerStopCmd, environmentGroupUuid);
  if (settings_.IgnoreIncus) {
    log::Printf("[DELETE] Ignoring Incus DELETE commands: {}", line);
    return {};
  }
  log::Printf("[DELETE] Executing command: {}", line);
  roleworker::CommandOutput outcome = commandExecutor_->ExecuteCommand(line);
  if (outcome.error) {
    log::Printf("[DELETE] Error: {}: {}", *outcome.error,
                roleworker::OutputText(outcome.error_output));
    return Fail(*outcome.error);
  }
  return {};
}

void Worker::handleDelete(
    const std::string& token,
    const openapi::ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped& stopped) {
  // Only a completed stop gets past this point, which is why Success is set to true without a
  // condition below.
  if (auto deleted = deleteServerInstance(stopped.EnvironmentGroupUuid); !deleted) {
    log::Printf("[DELETE] Failed to delete environment instance : {}", deleted.error());
    return;
  }
  openapi::UpdateInstanceStatusRequest request;
  request.Jwt = token;
  // The job reported is the stopped server's own, not that of the running server in the same
  // entry.
  request.JobId = stopped.Id;
  request.EnvironmentGroupUuid = stopped.EnvironmentGroupUuid;
  request.ParentJobId = stopped.ParentJobId;
  request.Success = true;
  if (auto sent = orchestrator_->UpdateEnvironmentDeleteStatus(request); !sent) {
    log::Printf("[DELETE] Failed to update environment delete status: {}", sent.error());
  }
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<CommandExecutor> commandExecutor,
                                  std::map<std::string, std::string> filters, std::string workerId,
                                  std::string totalCpu, std::string totalMemory,
                                  std::string totalDisk) {
  // Any text in IGNORE_INCUS turns the dry run on, even "0" or "false".
  Settings settings{
      .ServerLaunchCmd = metadata::GetEnvOrDefault("KESTOVAN_SERVER_LAUNCH_COMMAND", ""),
      .ServerStopCmd = metadata::GetEnvOrDefault("KESTOVAN_SERVER_STOP_COMMAND", ""),
      .JwtSecret = metadata::GetEnvOrDefault("ORCHESTRATOR_JWT_SECRET", ""),
      .TotalCpu = std::move(totalCpu),
      .TotalMemory = std::move(totalMemory),
      .TotalDisk = std::move(totalDisk),
      .IgnoreIncus = !metadata::GetEnvOrDefault("IGNORE_INCUS", "").empty(),
  };
  if (!commandExecutor) {
    commandExecutor =
        std::make_shared<CommandExecutorImpl>(metadata::ProvisionerCommandTimeLimit());
  }
  // The stream client and the job manager are the constructor's defaults, so the job keys live in
  // jobmanager::Default().
  return std::make_unique<Worker>(std::move(settings), std::make_shared<FacadeClient>(),
                                  std::move(commandExecutor), std::move(filters),
                                  std::move(workerId));
}

}  // namespace kestovan::provisionerworker
