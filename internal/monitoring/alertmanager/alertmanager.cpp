/*
 * Brings up the Alertmanager container for one environment group. Run builds the configuration,
 * starts the sidecar, makes the directories, writes the configuration file and last starts or
 * reloads the main container. Each step returns its error at once, so later steps can rely on
 * earlier ones.
 */
#include "internal/monitoring/alertmanager/alertmanager.hpp"

#include "internal/base/log.hpp"
#include "internal/monitoring/alertmanager/alertmanager_config.hpp"

namespace kestovan::alertmanager {

Client::Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker)
    : settings_(std::move(settings)),
      recipe_(std::move(docker), monitoring::kAlertManager, {"[AlertManager]", false}) {}

std::unique_ptr<Client> NewAlertManagerClient(Settings settings,
                                              std::shared_ptr<docker::Client> docker) {
  return std::make_unique<Client>(std::move(settings), monitoring::EngineOf(std::move(docker)));
}

Result<> Client::Run(const std::string& monitoringToken, const std::string& lbServiceId) {
  // Built before the lock and the sidecar, so a configuration error leaves the containers
  // untouched.
  auto config = NewConfig(settings_.ApiUrl, monitoringToken);
  if (!config) return Fail(config.error());

  // Held until Run returns, so it covers both the file write and the start or reload that depends
  // on it.
  auto lock = recipe_.Serialise();
  const std::string name =
      monitoring::ContainerName(monitoring::kAlertManager, settings_.EnvironmentGroupUuid);
  if (auto sidecar = recipe_.StartSidecar(name, {}, lbServiceId, true); !sidecar) return sidecar;
  auto configDir = monitoring::Recipe::MakeConfigAndDataDirectories(name, "alertmanager");
  if (!configDir) return Fail(configDir.error());

  log::Printf("[AlertManager] -- Compile Template for container {}...", name);
  auto changed = WriteAlertManagerConfig(*configDir, *config);
  if (!changed) return Fail(Wrap("failed to create main config file", changed.error()));

  const monitoring::ContainerSpec spec{
      "ALERTMANAGER",
      {"--config.file=" + std::string(kConfigPath) + "/" + std::string(kConfigFileName)},
      {monitoring::Volume("alertmanager", std::string(kConfigPath)),
       monitoring::Volume("data", std::string(kDataPath))}};
  // Passes on whether the write changed the configuration.
  return recipe_.StartOrReload(name, spec, *changed);
}

}  // namespace kestovan::alertmanager
