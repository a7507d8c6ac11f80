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
// Renders run one at a time on a task of their own. Each message replaces the list waiting
// to be rendered, so only the newest one is kept (every message carries the whole list, so
// the file ends the same) and the last message's list is what stays on disk. Stop waits for
// the render in progress at most; a list still waiting is dropped. A render that fails, even
// by an exception, never keeps later lists from rendering.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/jobmanager/manager.hpp"
#include "internal/orchestrator/sse_client.hpp"
#include "internal/workers/roleworker/command_executor.hpp"
#include "internal/workers/roleworker/role_worker.hpp"

namespace kestovan::monitoringworker {

using CommandExecutor = roleworker::ShellCommandExecutor;
using CommandExecutorImpl = roleworker::ShellCommandExecutorImpl;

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

  // The stream handler (on the stream's task): makes the groups it lists the next to render.
  void handleMonitoringMessage(const std::string& line);
  // Renders the rules of `uuids` and reloads when the file changed.
  void handleUpdateAlertRules(const std::vector<std::string>& uuids);
  // Blocks until no render runs; what was delivered before the call is then on disk (unless
  // Stop dropped it).
  void WaitUntilRendered();

 protected:
  void Start() override;

 private:
  void queueRender(std::vector<std::string> uuids);
  // The render task: renders the waiting list until none is left or Stop has begun.
  void renderPending();

  const orchestrator::SSEClient sseClient_;
  const Settings settings_;
  const std::shared_ptr<CommandExecutor> commandExecutor_;

  std::mutex rendersMu_;
  std::condition_variable renderDone_;               // notified when rendering_ drops
  std::optional<std::vector<std::string>> pending_;  // newest list to render; guarded
  bool rendering_ = false;  // a render task runs or is starting; guarded by rendersMu_
};

// The role's worker for start-up: reads Settings' variables; an absent executor means
// CommandExecutorImpl with metadata::HostCommandTimeLimit().
std::unique_ptr<Worker> NewWorker(std::shared_ptr<CommandExecutor> commandExecutor);

}  // namespace kestovan::monitoringworker
