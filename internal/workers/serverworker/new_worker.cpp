// NewWorker: the server role on the real host.
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/certbot/certbot.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/stats/clients.hpp"
#include "internal/wireguard/wireguard.hpp"
#include "internal/workers/hostservices/host_clients.hpp"
#include "internal/workers/roleworker/required_option.hpp"
#include "internal/workers/serverworker/host_clients.hpp"
#include "internal/workers/serverworker/server_worker.hpp"

namespace kestovan::serverworker {
namespace {

// One call makes one client for one resolver. A client that cannot be made ends the process here,
// so NewWorker has no error to handle and can go straight on.
std::shared_ptr<CertbotClient> NewCertbot(const std::string& environmentGroupUuid,
                                          std::string_view resolver) {
  auto client = certbot::NewCertbotClient(
      {.EnvironmentGroupUuid = environmentGroupUuid, .Resolver = std::string(resolver)});
  // Has to stay ahead of the dereference in the return statement, which is valid only when a
  // client was made.
  if (!client) {
    log::Printf("[CERTBOT] Failed to create Certbot client: {}", client.error());
    Exit(1);
  }
  return WrapCertbotClient(std::move(*client));
}

}  // namespace

std::unique_ptr<Worker> NewWorker(const std::string& environmentGroupUuid,
                                  const std::string& apiUrl, bool isMutu) {
  // Both values are checked before anything is built, because the client options below copy them
  // in.
  roleworker::RequireOption(environmentGroupUuid, "environment-group-uuid");
  roleworker::RequireOption(apiUrl, "api-url");

  // The two clients differ only in the resolver. They come first, so a failure exits before the
  // engine, overlay and SPIRE clients exist.
  auto certbotDns = NewCertbot(environmentGroupUuid, certbot::kResolverDns01);
  auto certbotHttp = NewCertbot(environmentGroupUuid, certbot::kResolverHttp01);
  // The clients live as long as the process: the trust-bundle synchronisation and the tasks
  // the handlers start keep using them.
  const std::shared_ptr<docker::Client> engine = docker::NewClient();
  // Created with new and not deleted here, so destroying the returned worker does not end the
  // overlay or the SPIRE client.
  auto& overlay = *new wireguard::Client(wireguard::NewWireguardClient(wireguard::LoadSettings()));
  auto& spire = *new spire::Client(spire::LoadSettings(), spire::LoadOptions());
  // One facade serves two holders: the worker's own reports and the SPIRE wrapper below. Each
  // shares ownership of it.
  auto facade = std::make_shared<FacadeOrchestratorClient>();
  // Designated initialisers must follow the declaration order in Clients, so a new member needs
  // the same position in both places. The two certificate clients are moved in and must not be
  // used after this.
  Clients clients{
      .orchestrator = facade,
      .wireguard = std::make_shared<hostservices::Overlay>(overlay),
      .spire = std::make_shared<SpireServer>(spire, facade),
      .prometheus = std::make_shared<HostPrometheus>(
          prometheus::NewPrometheusClient({.EnvironmentGroupUuid = environmentGroupUuid}, engine)),
      .certbotDns = std::move(certbotDns),
      .certbotHttp = std::move(certbotHttp),
      .mimir = std::make_shared<MetricsStore>(
          mimir::NewMimirClient({.EnvironmentGroupUuid = environmentGroupUuid}, engine)),
      .alertmanager = std::make_shared<AlertManager>(alertmanager::NewAlertManagerClient(
          {.EnvironmentGroupUuid = environmentGroupUuid, .WorkspaceUuid = "", .ApiUrl = apiUrl},
          engine)),
      .victoriaLogs = std::make_shared<LogStore>(victorialogs::NewVictoriaLogsClient(
          {.EnvironmentGroupUuid = environmentGroupUuid}, engine)),
      .vector = std::make_shared<LogAggregator>(vector::NewVectorClient(
          {.EnvironmentGroupUuid = environmentGroupUuid, .InstanceUuid = ""}, engine)),
      .s3 = std::make_shared<ObjectStorageSecrets>(
          monitorings3::NewS3Client({.EnvironmentGroupUuid = environmentGroupUuid})),
      .stats = std::make_shared<hostservices::ProcessStatsExporter>(
          std::make_shared<stats::EngineStatsClient>(engine->dockerClient()), nullptr),
  };
  Settings settings;
  settings.EnvironmentGroupUuid = environmentGroupUuid;
  settings.IsMutu = isMutu;
  settings.ApiUrl = apiUrl;
  // The stream client and the job manager are left to the constructor's defaults. The worker is
  // only built here; nothing is subscribed until it is run.
  return std::make_unique<Worker>(std::move(settings), std::move(clients));
}

}  // namespace kestovan::serverworker
