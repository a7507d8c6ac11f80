/*
 * Turns a topology or a service list into files in the container's host directory, then passes the
 * recipe a changed flag that decides whether a reload is due. Both entry points take the recipe's
 * lock before they touch a file and hold it until the recipe's last call returns, so their writes
 * and signals do not interleave. Run goes from sidecar to directory, host check, renderings and
 * container, and the first failure ends it. Files written by then stay on disk.
 */
#include "internal/monitoring/prometheus/prometheus.hpp"

#include <fcntl.h>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/env.hpp"
#include "internal/monitoring/prometheus/files.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::prometheus {
namespace {

// Same name as the volume's source in Container(), so the files rendered into this directory are
// the ones seen under /etc/prometheus.
constexpr std::string_view kConfigDirectory = "prometheus";

const monitoring::ContainerSpec& Container() {
  // Built once, on first use, and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit.
  static const monitoring::ContainerSpec* spec = new monitoring::ContainerSpec{
      "PROMETHEUS", {}, {monitoring::Volume("prometheus", "/etc/prometheus")}};
  return *spec;
}

void LogCompile(std::string_view fileName, const std::string& containerName) {
  log::Printf("[PROM] -- Compile Template {} for container {}...", fileName, containerName);
}

Error RuleFileError(const std::string& path, const Error& error) {
  return Errorf("failed to create alert rule file {}: {}", path, error.message());
}

// Creates the file empty when it is missing; an existing file is left as it is.
Result<> EnsureFileExists(const std::string& path) {
  // Without O_TRUNC the content of an existing file survives, and without O_EXCL its presence is
  // no error. A directory at this path makes the open fail. The umask narrows the mode 0666.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  if (int error_number = fd.Close(); error_number != 0) {
    return Fail(OsError("close", path, error_number));
  }
  return {};
}

}  // namespace

Client::Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker)
    : settings_(std::move(settings)),
      recipe_(std::move(docker), monitoring::kPrometheus,
              {.tag = "[PROM]", .logStart = true, .wrapRestartCheckError = false}) {}

Result<> Client::Run(const openapi::GetTopologyResponse& topology, const std::string& lbServiceId) {
  auto lock = recipe_.Serialise();
  const std::string name =
      monitoring::ContainerName(monitoring::kPrometheus, settings_.EnvironmentGroupUuid);
  if (auto sidecar = recipe_.StartSidecar(
          name,
          {monitoring::LinkTo(monitoring::kMimir), monitoring::LinkTo(monitoring::kAlertManager)},
          lbServiceId, true);
      !sidecar) {
    return sidecar;
  }
  auto dir = monitoring::Recipe::MakeDirectory(name, kConfigDirectory, "config");
  if (!dir) return Fail(dir.error());

  // The server's own targets: its address, or the host name it is reached by.
  const std::string serverHost = metadata::ServerPrivateHost();
  if (!ipaddr::IsHost(serverHost)) {
    return Failf("invalid server private host {}: neither an IP address nor a host name",
                 text::Quote(serverHost));
  }
  // An IPv6 address gets brackets so that a port can follow: fd00::1 ends up as [fd00::1]:9888.
  // When TargetHost gives no value, the host is used as it stands.
  auto files =
      NewTopologyFiles(topology, settings_.EnvironmentGroupUuid, orchestrator::GetOrchestratorUrl(),
                       TargetHost(serverHost).value_or(serverHost));
  if (!files) return Fail(files.error());

  LogCompile(kMainConfigFile, name);
  auto configChanged = RenderMainConfig(*dir, files->config);
  if (!configChanged) return Fail(Wrap("failed to create main config file", configChanged.error()));
  recipe_.NoteChange(name, *configChanged);  // owed even when a later file fails

  LogCompile(kInstanceRulesFile, name);
  auto rulesChanged = RenderRules(*dir, kInstanceRulesFile, files->instanceRules);
  if (!rulesChanged) {
    return Fail(RuleFileError(FilePath(*dir, kInstanceRulesFile), rulesChanged.error()));
  }
  // Noted before the next step can fail: a repeated Run would find this file already up to date,
  // report no change and leave the container on its old rules.
  recipe_.NoteChange(name, *rulesChanged);

  const std::string servicesPath = FilePath(*dir, kServiceRulesFile);
  if (auto created = EnsureFileExists(servicesPath); !created) {
    return Fail(RuleFileError(servicesPath, created.error()));
  }
  // One SIGHUP makes Prometheus reread its configuration and rule files together, so a change in
  // either file, or in both, needs a single reload.
  return recipe_.StartOrReload(name, Container(), *configChanged || *rulesChanged);
}

Result<> Client::RunServicesAlert(const openapi::ListAllServicesResponse& services) {
  auto lock = recipe_.Serialise();
  const std::string name =
      monitoring::ContainerName(monitoring::kPrometheus, settings_.EnvironmentGroupUuid);
  // Made here too, since this call may come before the first Run.
  auto dir = monitoring::Recipe::MakeDirectory(name, kConfigDirectory, "config");
  if (!dir) return Fail(dir.error());

  LogCompile(kServiceRulesFile, name);
  auto changed = RenderRules(*dir, kServiceRulesFile, NewServiceRules(services));
  if (!changed) {
    return Fail(RuleFileError(FilePath(*dir, kServiceRulesFile), changed.error()));
  }
  // Needs no NoteChange before it, as nothing between the rendering and this call can fail.
  return recipe_.SignalReload(name, *changed);
}

std::unique_ptr<Client> NewPrometheusClient(Settings settings,
                                            std::shared_ptr<docker::Client> docker) {
  return std::make_unique<Client>(std::move(settings), monitoring::EngineOf(std::move(docker)));
}

}  // namespace kestovan::prometheus
