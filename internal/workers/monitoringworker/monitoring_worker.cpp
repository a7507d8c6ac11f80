/*
 * Turns each environment list message into a Prometheus rules file and reloads Prometheus when
 * that file changes. The stream handler filters the groups and leaves the result in pending_; a
 * single render task takes it from there, writes the file and runs the reload command. The two
 * sides share pending_ and rendering_ under rendersMu_, which is released while a render runs, so
 * a slow reload does not hold up the stream.
 */
#include "internal/workers/monitoringworker/monitoring_worker.hpp"

#include <map>
#include <set>
#include <utility>

#include "config/embed.hpp"
#include "internal/base/log.hpp"
#include "internal/base/on_exit.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/env.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/orchestrator/url.hpp"
#include "internal/utils/compile_embed_template.hpp"
#include "internal/workers/roleworker/payload_log.hpp"
#include "internal/workers/roleworker/process_token.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::monitoringworker {

Worker::Worker(Settings settings, std::shared_ptr<CommandExecutor> commandExecutor,
               orchestrator::SSEClient sseClient, jobmanager::Manager& jobs)
    : RoleWorker("Stopping monitoring worker", jobs),
      sseClient_(sseClient),
      settings_(std::move(settings)),
      commandExecutor_(std::move(commandExecutor)) {}

void Worker::Start() {
  roleworker::SignProcessTokenOrExit(settings_.JwtSecret);
  Subscribe("environment list",
            roleworker::ListenTo(sseClient_, orchestrator::GetEnvironmentListListenUrl({})),
            [this](const std::string& line, bool) { handleMonitoringMessage(line); });
}

void Worker::handleMonitoringMessage(const std::string& line) {
  auto message =
      roleworker::DecodePayload<openapi::ListEnvironmentGroupServersResponse>("[SSE]", line);
  // A message that can't be decoded queues nothing, so the present rules stay; an empty list, by
  // contrast, is queued below and removes them.
  if (!message) return;
  std::vector<std::string> uuids;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : message->EnvironmentGroupServers) {
    const auto& running = entry.RunningServerInstance;
    if (running.Id.empty() || running.Status != "DONE") continue;
    const std::string& uuid = running.EnvironmentGroupUuid;
    // The uuid form is safe inside a quoted YAML scalar and a PromQL label matcher.
    if (!metadata::IsUuidForm(uuid)) {
      log::Printf("[SSE] Skipping environment group {}: not a uuid", text::Quote(uuid));
      continue;
    }
    // insert reports false for a uuid already in the set, which keeps the first place in the
    // order.
    if (!seen.insert(uuid).second) {
      log::Printf("[SSE] Skipping environment group {}: listed twice", uuid);
      continue;
    }
    log::Printf("[SSE] Received running group environments: {}", uuid);
    uuids.push_back(uuid);
  }
  queueRender(std::move(uuids));
}

void Worker::queueRender(std::vector<std::string> uuids) {
  {
    std::lock_guard lock(rendersMu_);
    // Stored before rendering_ is looked at: a task already running checks pending_ again under
    // this lock before it ends, so returning on the next line loses nothing.
    pending_ = std::move(uuids);
    if (rendering_) return;
    // Raised before the task exists, so a message arriving before it gets going does not start a
    // second one.
    rendering_ = true;
  }
  // When no task was started, nobody else would drop the flag: later lists would never render and
  // WaitUntilRendered would block.
  if (!Go("alert rules", [this] { renderPending(); })) {
    std::lock_guard lock(rendersMu_);
    rendering_ = false;
    renderDone_.notify_all();
  }
}

void Worker::renderPending() {
  std::unique_lock lock(rendersMu_);
  // The flag drops under the lock that saw nothing left to render, so a list queued meanwhile
  // starts a task of its own; and on every way out, a throwing render included.
  OnExit done([&] {
    // A throwing render leaves the loop with the lock released, so it is taken again here. `done`
    // is declared after `lock` and so runs while `lock` still exists.
    if (!lock.owns_lock()) lock.lock();
    rendering_ = false;
    renderDone_.notify_all();
  });
  while (pending_ && !Stopping()) {
    std::vector<std::string> uuids = std::move(*pending_);
    // Moving from the value leaves the optional engaged; without the reset the loop would go on
    // with an emptied list.
    pending_.reset();
    lock.unlock();
    handleUpdateAlertRules(uuids);
    lock.lock();
  }
}

void Worker::WaitUntilRendered() {
  std::unique_lock lock(rendersMu_);
  renderDone_.wait(lock, [this] { return !rendering_; });
}

void Worker::handleUpdateAlertRules(const std::vector<std::string>& uuids) {
  log::Printf("[MONITORING] -- Compile Template {}", kRulesTemplate);
  const std::map<std::string, std::vector<std::string>> variables = {
      {"EnvironementGroupUuids", uuids}};
  auto changed =
      utils::CompileEmbedTemplate(embed::Set("config/monitoring"), kRulesTemplate,
                                  settings_.AlertRulesFile, settings_.AlertRulesFile, variables);
  // An error means the file could not be brought up to date, and a false value that its content
  // was already right; neither runs the reload.
  if (!changed) {
    log::Printf("[MONITORING] Error Compile Template: {}", changed.error());
    return;
  }
  if (!*changed) return;
  log::Printf("[MONITORING] -- Alert rules has changed => call '{}'",
              settings_.PrometheusReloadCmd);
  roleworker::CommandOutput outcome =
      commandExecutor_->ExecuteCommand(settings_.PrometheusReloadCmd);
  // The new file is already in place by now, so a failed reload is only logged.
  if (outcome.error) {
    log::Printf("[MONITORING] Error reloading alert rules: {}: {}", *outcome.error,
                roleworker::OutputText(outcome.error_output));
  }
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<CommandExecutor> commandExecutor) {
  Settings settings{
      .AlertRulesFile = metadata::GetEnvOrDefault("KESTOVAN_PROM_ALERT_RULES_FILE", ""),
      .PrometheusReloadCmd = metadata::GetEnvOrDefault("KESTOVAN_PROM_RELOAD_COMMAND", ""),
      .JwtSecret = metadata::GetEnvOrDefault("ORCHESTRATOR_JWT_SECRET", ""),
  };
  if (!commandExecutor) {
    commandExecutor = std::make_shared<CommandExecutorImpl>(metadata::HostCommandTimeLimit());
  }
  return std::make_unique<Worker>(std::move(settings), std::move(commandExecutor));
}

}  // namespace kestovan::monitoringworker
