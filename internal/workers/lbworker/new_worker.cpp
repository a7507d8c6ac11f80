// NewWorker: the load-balancer role on the real host.
#include "internal/docker/proxy/envoy_proxy_engine.hpp"
#include "internal/workers/hostservices/host_clients.hpp"
#include "internal/workers/lbworker/host_clients.hpp"
#include "internal/workers/lbworker/lb_worker.hpp"
#include "internal/workers/roleworker/required_option.hpp"

namespace kestovan::lbworker {

// Only the two uuids are required. An empty apiUrl is accepted: ApiServerLookup then returns null,
// and the public addresses come from KESTOVAN_PUBLIC_IPS instead of the API server.
std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& instanceUuid, const std::string& apiUrl,
                                  bool isMutu) {
  roleworker::RequireOption(environmentGroupUuid, "environment-group-uuid");
  roleworker::RequireOption(instanceUuid, "instance-uuid");

  // The clients live as long as the process: tasks they start keep using them.
  docker::Client& engine = *docker::NewClient().release();
  auto& spire = *new spire::Client(spire::LoadSettings());
  // The settings are loaded into a local copy so that the clean command can be emptied before
  // NewWireguardClient reads them; clearing it after the client is built would come too late.
  wireguard::Settings overlaySettings = wireguard::LoadSettings();
  overlaySettings.WireguardCleanCmd.clear();  // a load balancer has no gateway interfaces
  auto& overlay = *new wireguard::Client(wireguard::NewWireguardClient(overlaySettings));
  auto& sshFiles = *new sshrule::SSHRule();
  auto& shipper = *new vector::Client(
      {.EnvironmentGroupUuid = environmentGroupUuid, .InstanceUuid = instanceUuid},
      std::make_shared<docker::ClientProxyEngine>(engine));
  // These adapters are held by shared_ptr and go away with their last holder, while the clients
  // under them, released or made with new above, are not deleted by that. Destroying the worker
  // therefore leaves the clients in place for tasks still running. The proxy engine, the docker
  // adapter and the stats client all use the one engine.
  Clients clients{
      .docker = std::make_shared<EngineClient>(engine),
      .orchestrator = std::make_shared<FacadeOrchestratorClient>(),
      .wireguard = std::make_shared<hostservices::Overlay>(overlay),
      .spire = std::make_shared<hostservices::SpireAgent>(spire),
      .vector = std::make_shared<hostservices::LogShipper>(shipper),
      .stats = std::make_shared<hostservices::ProcessStatsExporter>(
          std::make_shared<stats::EngineStatsClient>(engine.dockerClient()), nullptr),
      .sshRule = std::make_shared<SshRelayFiles>(sshFiles),
      .publicAddresses = std::make_shared<PublicAddresses>(ApiServerLookup(apiUrl)),
  };
  // The worker takes over the adapters here, so `clients` must not be read after this call.
  return std::make_unique<Worker>(Settings{.EnvironmentGroupUuid = environmentGroupUuid,
                                           .InstanceUuid = instanceUuid,
                                           .IsMutu = isMutu,
                                           .ApiUrl = apiUrl},
                                  std::move(clients));
}

}  // namespace kestovan::lbworker
