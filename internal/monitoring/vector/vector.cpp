/*
 * Runs the two log containers through the same sequence: take the recipe's lock, build the
 * container name, start the sidecar with its one link, make the host directories, render the
 * files, then start or reload the container. A failed step returns at once, so the container is
 * never started or signalled on files that could not be written. Whether the configuration changed
 * travels as a bool from its writer to StartOrReload. The shipper links to the aggregator and the
 * aggregator to the log store.
 */
#include "internal/monitoring/vector/vector.hpp"

#include "internal/base/log.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/monitoring/vector/vector_config.hpp"

namespace kestovan::vector {
namespace {

// The shipper reads the engine's container logs through the engine socket of the host.
openapi::ServiceVolumeSchema DockerSocketVolume() {
  openapi::ServiceVolumeSchema volume = monitoring::Volume("docker.sock", kDefaultDockerSocket);
  // Only the host side follows DOCKER_SOCKET_PATH. The mount point given above stays the default
  // path, so the container finds the socket in the same place on every host.
  volume.FullHostPath = DockerSocketPath();
  return volume;
}

// The directory `subdirectory` of the container. One that cannot be made is logged as
// "<tag> Failed to create <what> directory: <error>" and its bare error returned.
Result<std::string> MakeDirectory(std::string_view tag, const std::string& containerName,
                                  std::string_view subdirectory, std::string_view what) {
  auto dir = monitoring::Recipe::MakeDirectory(containerName, subdirectory, what);
  if (dir) return dir;
  // Takes the direct cause when there is one, which drops the recipe's own wording from both the
  // log line and the returned error; an error without a cause passes unchanged.
  const Error bare = dir.error().cause() != nullptr ? *dir.error().cause() : dir.error();
  log::Printf("{} Failed to create {} directory: {}", tag, what, bare);
  return Fail(bare);
}

Error SidecarError(const std::string& containerName, Error error) {
  return Wrap(fmt::format("failed to start Envoy proxy for {}", containerName), std::move(error));
}

}  // namespace

// Members are initialised in the order the class declares them, so shipper_ is given `docker`
// before aggregator_ moves it away. Declaring aggregator_ first would hand the shipper an empty
// pointer.
Client::Client(Settings settings, std::shared_ptr<docker::ProxyContainerEngine> docker)
    : settings_(std::move(settings)),
      shipper_(docker, monitoring::kVectorClient, monitoring::RecipeTexts{"[VectorClient]"}),
      aggregator_(std::move(docker), monitoring::kVectorServer,
                  monitoring::RecipeTexts{"[VectorServer]"}) {}

Result<> Client::RunVectorClient(bool isFirstCall) {
  // Held until the function returns, so it covers the whole reload below, which takes no lock
  // itself.
  auto lock = shipper_.Serialise();
  // The ids name the container and are written into its configuration.
  if (auto valid = CheckHostIds(settings_.EnvironmentGroupUuid, settings_.InstanceUuid); !valid) {
    return valid;
  }
  // Group "0a1b2c3d-1111" and instance "9f8e7d6c-5555" give
  // "0a1b2c3d-monitoring-vector-client-9f8e7d6c".
  const std::string name = monitoring::ContainerName(
      monitoring::kVectorClient, settings_.EnvironmentGroupUuid, settings_.InstanceUuid);
  return reloadVectorClient(name, isFirstCall);
}

Result<> Client::reloadVectorClient(const std::string& containerName, bool isFirstCall) {
  // The sidecar comes before the container because the shipper's configuration addresses the
  // aggregator through the sidecar's mesh port.
  if (auto started = shipper_.StartSidecar(
          containerName, {monitoring::LinkTo(monitoring::kVectorServer)}, "", isFirstCall);
      !started) {
    return Fail(SidecarError(containerName, started.error()));
  }
  const openapi::ServiceVolumeSchema socket = DockerSocketVolume();
  auto configDir = MakeDirectory("[VectorClient]", containerName, "vector", "config");
  if (!configDir) return Fail(configDir.error());

  log::Printf("[VectorClient] -- Compile Template for container {}...", containerName);
  // `changed` holds two answers: `!changed` means that writing failed, while `*changed` tells
  // whether the file differs. Testing the first in place of the second would signal the container
  // on every run.
  auto changed =
      WriteVectorClientConfig(*configDir, settings_.EnvironmentGroupUuid, settings_.InstanceUuid);
  if (!changed) return Fail(Wrap("failed to create main config file", changed.error()));

  const monitoring::ContainerSpec spec{
      "VECTOR", {}, {monitoring::Volume("vector", "/etc/vector"), socket}};
  return shipper_.StartOrReload(containerName, spec, *changed);
}

Result<> Client::RunVectorServer(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                                 bool isFirstCall) {
  auto lock = aggregator_.Serialise();
  // The name ends with the group uuid again, since InstanceUuid is filled only on instance and
  // load-balancer hosts.
  const std::string name =
      monitoring::ContainerName(monitoring::kVectorServer, settings_.EnvironmentGroupUuid);
  return reloadVectorServer(name, s3Endpoint, isFirstCall);
}

Result<> Client::reloadVectorServer(const std::string& containerName,
                                    const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint,
                                    bool isFirstCall) {
  if (auto started = aggregator_.StartSidecar(
          containerName, {monitoring::LinkTo(monitoring::kVictoriaLogs)}, "", isFirstCall);
      !started) {
    return Fail(SidecarError(containerName, started.error()));
  }
  auto configDir = MakeDirectory("[VectorServer]", containerName, "vector", "config");
  if (!configDir) return Fail(configDir.error());
  // Must exist before the replay script is written into it. It is mounted at kBackupPath, the path
  // under which the configuration names the script.
  auto backupsDir = MakeDirectory("[VectorServer]", containerName, "backups", "backups");
  if (!backupsDir) return Fail(backupsDir.error());

  // May be empty, when the path prefix cannot be used; the run then goes on without archives.
  const std::vector<S3Endpoint> sinks = S3Sinks(s3Endpoint);
  // Written before the configuration that refers to it, so a new configuration never takes effect
  // while its script is absent.
  if (auto script = WriteRestoreScript(*backupsDir); !script) {
    return Fail(Wrap("failed to create vector restore script", script.error()));
  }
  log::Printf("[VectorServer] -- Compile Config Template for container {}...", containerName);
  auto changed = WriteVectorServerConfig(*configDir, sinks);
  if (!changed) return Fail(Wrap("failed to create main config file", changed.error()));

  const monitoring::ContainerSpec spec{"VECTOR",
                                       {},
                                       {monitoring::Volume("vector", "/etc/vector"),
                                        monitoring::Volume("backups", std::string(kBackupPath))}};
  // Only the configuration is signalled: the replay script is read at each execution.
  return aggregator_.StartOrReload(containerName, spec, *changed);
}

std::unique_ptr<Client> NewVectorClient(Settings settings, std::shared_ptr<docker::Client> docker) {
  return std::make_unique<Client>(std::move(settings), monitoring::EngineOf(std::move(docker)));
}

}  // namespace kestovan::vector
