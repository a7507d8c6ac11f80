/*
 * Brings up the metrics store of one environment group in a fixed order: sidecar, directories,
 * rendered "mimir.yml", container. A step that fails ends the run with its error and leaves the
 * earlier steps in place. Whether the file changed is passed on to StartOrReload, so rendering has
 * to come before the container is dealt with.
 */
#include "internal/monitoring/mimir/mimir.hpp"

#include "internal/base/log.hpp"
#include "internal/monitoring/mimir/mimir_config.hpp"

namespace kestovan::mimir {

Client::Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker)
    : settings_(std::move(settings)), recipe_(std::move(docker), monitoring::kMimir, {"[Mimir]"}) {}

std::unique_ptr<Client> NewMimirClient(Settings settings, std::shared_ptr<docker::Client> docker) {
  return std::make_unique<Client>(std::move(settings), monitoring::EngineOf(std::move(docker)));
}

Result<> Client::Run(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                     int32_t monitoringRetentionDays,
                     const std::string& /*monitoringRetentionSize*/, const std::string& lbServiceId,
                     bool isFirstCall) {
  using monitoring::Recipe;
  // Held until Run returns, so two runs of this Client cannot write the file and handle the
  // container at the same time.
  auto lock = recipe_.Serialise();
  const std::string name =
      monitoring::ContainerName(monitoring::kMimir, settings_.EnvironmentGroupUuid);
  if (auto sidecar = recipe_.StartSidecar(name, {}, lbServiceId, isFirstCall); !sidecar) {
    return sidecar;
  }
  auto configDir = Recipe::MakeConfigAndDataDirectories(name, "mimir");
  if (!configDir) return Fail(configDir.error());

  log::Printf("[Mimir] -- Compile Template for container {}...", name);
  // False when the file on disk already had this content, which leaves StartOrReload no change to
  // apply.
  auto changed = WriteMimirConfig(*configDir, settings_.EnvironmentGroupUuid,
                                  monitoringRetentionDays, S3EndpointOf(s3Endpoint));
  if (!changed) return Fail(Wrap("failed to create main config file", changed.error()));

  const monitoring::ContainerSpec spec{
      "MIMIR",
      {"-config.file=" + std::string(kConfigPath) + "/" + std::string(kConfigFileName)},
      {monitoring::Volume("mimir", std::string(kConfigPath)),
       monitoring::Volume("data", std::string(kDataPath))}};
  return recipe_.StartOrReload(name, spec, *changed);
}

}  // namespace kestovan::mimir
