// internal/workers/monitoringworker/monitoring_worker.hpp
//
// The monitoring role: keeps one Prometheus alert rules file for the whole platform. It
// follows the environment list stream and renders, for every environment group whose server
// init is done, the rules that watch that group's server and instances (built-in template
// "global-monitoring-rules.yml" of config/monitoring). The file is written only when its
// content changes, and only then is the reload command run. Nothing is reported to the
// orchestrator.
//
// Group uuids go into YAML and PromQL, so only uuid-form values (hex digits and "-") are
// used, each once (the first kept): a duplicate group name would make Prometheus refuse the
// whole file. Others are skipped with a log line.
//
// Each message starts one render; renders run one at a time in message order, so the last
// message's list is what stays on disk. Stop waits for renders already queued.
// Thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/roleworker/command_executor.hpp"
#include "internal/workers/roleworker/role_worker.hpp"

namespace kestovan::monitoringworker {

using CommandExecutor = roleworker::CommandExecutor;
using CommandExecutorImpl = roleworker::CommandExecutorImpl;

inline constexpr std::string_view kRulesTemplate = "global-monitoring-rules.yml";

struct Settings {
  std::string AlertRulesFile;       // KESTOVAN_PROM_ALERT_RULES_FILE
  std::string PrometheusReloadCmd;  // KESTOVAN_PROM_RELOAD_COMMAND
  std::string JwtSecret;            // ORCHESTRATOR_JWT_SECRET; never logged
};

class Worker : public roleworker::RoleWorker {
 public:
  Worker(Settings settings, std::shared_ptr<CommandExecutor> commandExecutor,
         orchestrator::SSEClient sseClient = {}, jobmanager::Manager& jobs = jobmanager::Default());
  ~Worker() override { EndTasks(); }

  const Settings& settings() const { return settings_; }

  // The stream handler (on the stream's task): queues one render of the groups it lists.
  void handleMonitoringMessage(const std::string& line);
  // Renders the rules of `uuids` and reloads when the file changed.
  void handleUpdateAlertRules(const std::vector<std::string>& uuids);

 protected:
  void Start() override;

 private:
  struct Render {
    std::vector<std::string> uuids;
    WorkToken token;
  };
  void queueRender(std::vector<std::string> uuids);
  void drainRenders();

  const orchestrator::SSEClient sseClient_;
  const Settings settings_;
  const std::shared_ptr<CommandExecutor> commandExecutor_;

  std::mutex rendersMu_;
  std::deque<Render> renders_;  // guarded by rendersMu_
  bool draining_ = false;       // a task is draining renders_; guarded by rendersMu_
};

// The role's worker for start-up: reads Settings' variables; an absent executor means
// CommandExecutorImpl.
std::unique_ptr<Worker> NewWorker(std::shared_ptr<CommandExecutor> commandExecutor);

}  // namespace kestovan::monitoringworker
