#include "cmd/worker/startup.hpp"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/worker/flag_set.hpp"
#include "cmd/worker/options.hpp"
#include "cmd/worker/run_watch.hpp"
#include "internal/base/heap.hpp"
#include "internal/base/log.hpp"
#include "internal/base/process_stop.hpp"
#include "internal/base/task.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/orchestrator/base_url.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/stats/manager.hpp"
#include "internal/utils/cmd/run_command.hpp"

namespace kestovan::startup {
namespace {

void WriteTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

Settings ParseSettings(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "worker");
  CommandLine command_line;
  RegisterOptions(flags, command_line);
  auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    WriteTo(stderr, parsed.error().message() + "\n" + flags.Usage());
    Exit(2);
  }
  if (*parsed == ParseOutcome::kHelpRequested) {
    WriteTo(stderr, flags.Usage());
    Exit(0);
  }
  return ResolveSettings(command_line, ProcessEnv());
}

// The checks start-up makes before building a role's worker; the refusal's message, if any.
std::optional<std::string_view> RefuseRole(const Settings& settings) {
  if (settings.role != "provisioner") return std::nullopt;
  if (settings.worker_id.empty()) return "--worker-id is required for provisioner role";
  if (settings.total_cpu.empty() || settings.total_memory.empty() || settings.total_disk.empty()) {
    return "--total-cpu, --total-memory and --total-disk are required for provisioner role";
  }
  return std::nullopt;
}

}  // namespace

void Main(int argc, char** argv, const RoleTable& roles) {
  // Before any thread: a thread that allocates may be given a new arena from then on.
  heap::LimitArenas();
  heap::ProcessTrimmer();
  // A peer closing a connection must fail that write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Directory and host-script settings are read once, before any task may use them.
  metadata::Init();

  Settings settings = ParseSettings(argc, argv);
  if (settings.role.empty() || settings.orchestrator_url.empty()) {
    WriteTo(stdout, UsageText());
    Exit(1);
  }

  // Checked once here, before the URL is logged or used: what it may hold otherwise (a
  // password, a path) must reach neither the log nor a request.
  if (auto checked = orchestrator::CheckOrchestratorUrl(settings.orchestrator_url); !checked) {
    log::Printf("--api-orchestrator refused: {}", checked.error());
    Exit(1);
  }
  orchestrator::SetOrchestratorUrl(settings.orchestrator_url);
  orchestrator::SetEnvironmentGroupUuid(settings.environment_group_uuid);
  orchestrator::SetInstanceUuid(settings.instance_uuid);
  orchestrator::SetSignature(settings.signature);

  log::Printf(
      "Starting worker with role: {}, api-orchestrator: {}, api-url: {}, "
      "environment-group-uuid: {}, instance-uuid: {}, is mutu: {}",
      settings.role, settings.orchestrator_url, settings.api_url, settings.environment_group_uuid,
      settings.instance_uuid, text::FormatBool(settings.is_mutu));

  auto role = roles.find(settings.role);
  if (role == roles.end()) {
    log::Printf("Unknown role: {}", settings.role);
    Exit(1);
  }
  if (auto refusal = RefuseRole(settings)) {
    log::Print(*refusal);
    Exit(1);
  }
  std::unique_ptr<StoppableWorker> worker = role->second(settings);

  // The role worker readies the exporter after its first successful initialisation.
  stats::Manager* statsManager = nullptr;
  if (settings.enable_stats) {
    statsManager = &stats::GetManager(settings.version);
    log::Print("[Stats] Stats server enabled (will start after role initialization)");
  }

  auto watch = RunWatch::Start(*worker);
  if (!watch) {
    log::Printf("Cannot run the worker: {}", watch.error());
    Exit(1);
  }
  if (auto signal = (*watch)->WaitForSignalOrRunDone()) {
    log::Printf("Received {}, stopping worker", *signal);
    // Waits that serve nothing any more end now, so the worker's Stop normally takes seconds.
    BeginProcessStop();
    if (statsManager != nullptr) statsManager->Stop();
    worker->Stop();
    (*watch)->WaitForRunDone();
  }
  (*watch)->StopRouting();
  // Host commands would outlive the process in their own groups; backup and restore programs
  // are left to finish.
  cmd::KillCommandsAtExit();
  Exit((*watch)->run_returned() ? 0 : 1);
}

}  // namespace kestovan::startup
