// internal/workers/provisionerworker/provisioner_worker.hpp
//
// The provisioner role: launches and stops environment group servers for the whole platform.
// It follows the environment list stream (filtered by its --filter pairs). A pending server
// job is launched when its CPU, memory and disk fit into this provisioner's capacity, counted
// against the jobs the orchestrator lists for this worker id, and only once the orchestrator
// accepted this worker's claim on it, so that one provisioner among several launches it. A
// stopped server that belongs to this worker or to none is stopped. Launch and stop are host
// commands (KESTOVAN_SERVER_LAUNCH_COMMAND, KESTOVAN_SERVER_STOP_COMMAND) whose values are
// each one quoted shell word; with IGNORE_INCUS set and not empty (read once, by NewWorker)
// nothing is run (a dry run).
//
// Launch and stop of one group exclude each other through the group uuid's job key, taken
// before the task starts, so Stop waits for them (within its time limit: a command still
// running then is killed and its job is not reported); for a launch it is taken before the
// claim, and a claimed job whose task cannot start is reported failed. A REDEPLOYED job first
// stops the group's server; when that stop fails, the job is neither launched nor reported
// (only the stop's error is logged). The commands run within
// metadata::ProvisionerCommandTimeLimit(). The server instance access token is masked in every
// logged line and in the standard error that is logged or reported.
// Thread-safe: the handler runs on the stream's task, each launch or stop on its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/client.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/roleworker/command_executor.hpp"
#include "internal/workers/roleworker/role_worker.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::provisionerworker {

using CommandExecutor = roleworker::ShellCommandExecutor;
using CommandExecutorImpl = roleworker::ShellCommandExecutorImpl;

struct Settings {
  std::string ServerLaunchCmd;  // KESTOVAN_SERVER_LAUNCH_COMMAND
  std::string ServerStopCmd;    // KESTOVAN_SERVER_STOP_COMMAND
  std::string JwtSecret;        // ORCHESTRATOR_JWT_SECRET; never logged
  std::string TotalCpu;
  std::string TotalMemory;
  std::string TotalDisk;
  bool IgnoreIncus = false;  // IGNORE_INCUS set and not empty: a dry run, no host command
};

// The orchestrator operations this role uses.
class OrchestratorClient {
 public:
  virtual ~OrchestratorClient() = default;
  virtual Result<> ClaimEnvironmentGroupServerInit(
      const openapi::ClaimEnvironmentGroupServerInitRequest& request) = 0;
  virtual Result<std::vector<openapi::EnvironmentGroupServerInit>>
  ListEnvironmentGroupServerInitsByWorker(std::string_view workerId) = 0;
  virtual Result<> UpdateEnvironmentDeleteStatus(
      const openapi::UpdateInstanceStatusRequest& request) = 0;
  virtual Result<> UpdateEnvironmentGroupServerInitStatus(
      const openapi::UpdateInstanceStatusRequest& request,
      const orchestrator::EnvironmentServerInfo& result) = 0;
};

// The launch line: the configured command, then each value as one quoted word.
std::string LaunchCommandLine(std::string_view serverLaunchCmd,
                              const openapi::EnvironmentGroupServerInit& init,
                              std::string_view orchestratorUrl);
// The stop line: the configured command and the quoted group uuid.
std::string StopCommandLine(std::string_view serverStopCmd, std::string_view environmentGroupUuid);
// A capacity value as a number: a decimal floating-point text, anything else (empty, blanks,
// out of range, not finite, negative) counting as 0.
double ParseCapacity(std::string_view value);

class Worker : public roleworker::RoleWorker {
 public:
  Worker(Settings settings, std::shared_ptr<OrchestratorClient> orchestrator,
         std::shared_ptr<CommandExecutor> commandExecutor,
         std::map<std::string, std::string> filters, std::string workerId,
         orchestrator::SSEClient sseClient = {}, jobmanager::Manager& jobs = jobmanager::Default());
  ~Worker() override { EndTasks(); }

  const Settings& settings() const { return settings_; }

  // The stream handler (on the stream's task).
  void handleProvisionningMessage(const std::string& line);
  // Whether `init` fits into the capacity left by the jobs this worker holds.
  Result<bool> hasEnoughResources(const openapi::EnvironmentGroupServerInit& init);
  // Launch and stop tasks; the caller holds the group's job key.
  void handleLaunch(const std::string& token, const openapi::EnvironmentGroupServerInit& init);
  void handleDelete(
      const std::string& token,
      const openapi::ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped& stopped);

 protected:
  void Start() override;

 private:
  bool claimEnvironmentGroupServerInitJob(const std::string& jobId);
  Result<> deleteServerInstance(const std::string& environmentGroupUuid);
  // Starts the launch task with the group's key; reports the failure when it cannot start.
  void startLaunch(const std::string& token, const openapi::EnvironmentGroupServerInit& init,
                   jobmanager::JobKey key);
  void reportLaunch(const std::string& token, const openapi::EnvironmentGroupServerInit& init,
                    const orchestrator::EnvironmentServerInfo& result);
  void startDelete(
      const std::string& token,
      const openapi::ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped& stopped);

  const orchestrator::SSEClient sseClient_;
  const Settings settings_;
  const std::shared_ptr<OrchestratorClient> orchestrator_;
  const std::shared_ptr<CommandExecutor> commandExecutor_;
  const std::map<std::string, std::string> filters_;
  const std::string workerId_;
};

// The role's worker for start-up: reads Settings' variables; an absent executor means
// CommandExecutorImpl with metadata::ProvisionerCommandTimeLimit(); the orchestrator is the
// facade Client.
std::unique_ptr<Worker> NewWorker(std::shared_ptr<CommandExecutor> commandExecutor,
                                  std::map<std::string, std::string> filters, std::string workerId,
                                  std::string totalCpu, std::string totalMemory,
                                  std::string totalDisk);

}  // namespace kestovan::provisionerworker
