/*
 * Drives the container engine for networks, signals, inspection and addresses, and forwards image,
 * hash and variable work to free functions of the namespace, handing them the engine connection or
 * the orchestrator where they take one. Engine failures travel back as Result errors, except in
 * the network clean-up and the status query, which have no error to return and log a failed list
 * or inspection instead. EnsureContainerNetwork holds a lock per name while it lists, prunes and
 * creates, in that order; CleanUnusedNetwork takes no such lock.
 */
#include "internal/docker/container/client.hpp"

#include <algorithm>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/images.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/container/orchestrator_facade.hpp"
#include "internal/docker/container/service_variables.hpp"
#include "internal/docker/engine/engine_client.hpp"

namespace kestovan::docker {

Client::Client(std::shared_ptr<DockerCLIInterface> dockerClient,
               std::shared_ptr<CommandExecutor> commandExecutor)
    : Client(std::move(dockerClient), std::move(commandExecutor),
             std::make_shared<FacadeOrchestratorClient>()) {}

// The engine and orchestrator pointers are dereferenced without a check by the methods below, so
// both must be set; the executor may be null.
Client::Client(std::shared_ptr<DockerCLIInterface> dockerClient,
               std::shared_ptr<CommandExecutor> commandExecutor,
               std::shared_ptr<OrchestratorClient> orchestratorClient)
    : dockerClient_(std::move(dockerClient)),
      commandExecutor_(std::move(commandExecutor)),
      orchestratorClient_(std::move(orchestratorClient)) {}

std::unique_ptr<Client> NewClientWithCommandExecutor(
    std::shared_ptr<CommandExecutor> commandExecutor) {
  auto engine = EngineClient::FromEnvironment();
  if (!engine) {
    log::Printf("Failed to create Docker client: {}", engine.error());
    Exit(1);
  }
  // The engine is moved out of the result and shared under its interface type, which is all Client
  // knows of it.
  return std::make_unique<Client>(std::shared_ptr<DockerCLIInterface>(std::move(*engine)),
                                  std::move(commandExecutor));
}

// commandExecutor() returns null on such a client, so code that uses it has to check first.
std::unique_ptr<Client> NewClient() { return NewClientWithCommandExecutor(nullptr); }

Result<std::vector<NetworkResource>> listKestovanNetworks(DockerCLIInterface& dockerClient) {
  // The label filter is part of the request, so networks without the label are left out of the
  // answer and cannot be picked for removal by the callers below.
  return dockerClient.NetworkList(Context::Background(),
                                  {.Filters = {{"label", {std::string(kLabelManaged) + "=true"}}}});
}

namespace {

// Networks of one name make every attach to that name fail as ambiguous. They come from
// creates that went past the engine's duplicate check together, such as the last create of a
// worker killed mid-deploy and the first of the worker started after it: all but one are
// removed. A network a container uses cannot be removed, so that is the one that stays.
void RemoveDuplicateNetworks(DockerCLIInterface& dockerClient, const std::string& name,
                             const std::vector<const NetworkResource*>& named) {
  // Counts the networks still present, not the ones visited: a refused removal leaves it unchanged
  // and the loop moves on. With three networks and the second in use, the first goes (2 left), the
  // second is refused (still 2), the third goes (1 left).
  size_t left = named.size();
  for (const NetworkResource* network : named) {
    // Checked before each removal, so when no network is in use the last of the list survives.
    if (left == 1) return;
    if (dockerClient.NetworkRemove(Context::Background(), network->ID)) {
      log::Printf("[Docker] Removed duplicate network {} ({})", name, network->ID);
      --left;
    }
  }
}

}  // namespace

Result<> Client::EnsureContainerNetwork(const std::string& containerId) {
  // Held until the function returns. Without it two callers could both see an empty list and both
  // create the network.
  KeyedMutex::Lock lock(networkLocks_, containerId);
  auto networks = listKestovanNetworks(*dockerClient_);
  if (!networks) return Fail(networks.error());
  // Points into `networks`, which must stay alive and unchanged while these pointers are used.
  std::vector<const NetworkResource*> named;
  for (const auto& network : *networks) {
    if (network.Name == containerId) named.push_back(&network);
  }
  if (named.size() > 1) RemoveDuplicateNetworks(*dockerClient_, containerId, named);
  // Also reached after pruning: at least one network of the name is left, so there is nothing to
  // create, even if some duplicates could not be removed.
  if (!named.empty()) return {};
  // The label is what makes the next call find this network; without it the list would miss it and
  // a second create would follow.
  auto created =
      dockerClient_->NetworkCreate(Context::Background(), containerId,
                                   {.CheckDuplicate = true, .Labels = {{kLabelManaged, "true"}}});
  if (!created) return Fail(created.error());
  return {};
}

void Client::CleanUnusedNetwork(const std::vector<std::string>& expectedContainerIds) {
  auto networks = listKestovanNetworks(*dockerClient_);
  if (!networks) {
    log::Printf("[Cleanup] Failed to list networks: {}", networks.error());
    return;
  }
  // An empty `expectedContainerIds` matches nothing, so removal is then tried on every managed
  // network. Removal goes by id because several networks may share a name.
  for (const auto& network : *networks) {
    if (std::find(expectedContainerIds.begin(), expectedContainerIds.end(), network.Name) ==
        expectedContainerIds.end()) {
      (void)dockerClient_->NetworkRemove(Context::Background(), network.ID);
    }
  }
}

// A failure is both logged and returned, so a caller need not log it again.
Result<> Client::SendSignalToContainer(const std::string& containerId, const std::string& signal) {
  log::Printf("[Docker] Sending signal {} to container {}", signal, containerId);
  auto killed = dockerClient_->ContainerKill(Context::Background(), containerId, signal);
  if (!killed) {
    log::Printf("[Docker] Failed to send signal {} to container {}: {}", signal, containerId,
                killed.error());
    return Fail(killed.error());
  }
  return {};
}

LocalContainerStatus LocalStatusOf(const ContainerJSON& inspected) {
  LocalContainerStatus status;
  status.isRunning = inspected.State && inspected.State->Running;
  // The running test comes first and guards the access to State, which may be absent. A container
  // that has exited with code 0 is therefore not a success: isRunning is false and the exit code
  // is not looked at.
  status.isSuccess =
      status.isRunning && (inspected.State->ExitCode == 0 || inspected.State->ExitCode == -1);
  return status;
}

LocalContainerStatus Client::GetLocalContainerStatus(const std::string& containerId) {
  auto inspected = dockerClient_->ContainerInspect(Context::Background(), containerId);
  if (!inspected) {
    log::Printf("[Docker] Failed to inspect container {}: {}", containerId, inspected.error());
    // A failed inspection looks to the caller like a stopped container; the log line above is the
    // one place that tells them apart.
    return {};
  }
  return LocalStatusOf(*inspected);
}

Result<std::string> Client::GetContainerIpAddress(const std::string& containerId) {
  // A side task shares its main container's network: for
  // "0a1b2c3d-web-4e5f6a7b-side-task-envoy-proxy" the endpoint looked up is
  // "0a1b2c3d-web-4e5f6a7b".
  std::string network = getMainFromSideTaskContainerId(containerId);
  auto inspected = dockerClient_->ContainerInspect(Context::Background(), containerId);
  if (!inspected) return Fail(inspected.error());
  auto endpoint = inspected->Networks.find(network);
  // An endpoint can exist without an address, so an empty one is reported as not found rather than
  // returned.
  if (endpoint != inspected->Networks.end() && !endpoint->second.IPAddress.empty()) {
    return endpoint->second.IPAddress;
  }
  return Failf("No IP Address found for container {} in network {}", containerId, network);
}

// Runs under the caller's context, as do the two methods after it, while the engine calls above
// use the background context.
Result<ContainerJSON> Client::ContainerInspect(const Context& ctx, const std::string& container) {
  return dockerClient_->ContainerInspect(ctx, container);
}

Result<std::vector<ContainerSummary>> Client::ContainerList(const Context& ctx,
                                                            const ContainerListOptions& options) {
  return dockerClient_->ContainerList(ctx, options);
}

Result<nlohmann::json> Client::ContainerStatsOneShot(const Context& ctx,
                                                     const std::string& container) {
  return dockerClient_->ContainerStatsOneShot(ctx, container);
}

Result<> Client::PullImage(const PullImageInfo& info, bool force) {
  return docker::PullImage(*dockerClient_, *orchestratorClient_, info, force);
}

// The qualifier is needed here: the unqualified name would find this member and call itself
// without end. The forwarders around it name their namespace because the members hide the free
// functions in the same way.
std::string Client::GetMarketplaceRegistry() { return docker::GetMarketplaceRegistry(); }

Result<> Client::deleteContainerHash(const std::string& containerId) {
  return docker::deleteContainerHash(containerId);
}

ContainerOperations::PlatformImage Client::GetPlatformImage(const std::string& kind) {
  return docker::GetPlatformImage(kind);
}

Result<interpolations::Interpolation> Client::GetServiceInterpolation(
    const openapi::ListServicesResponseService& service, const std::string& mainContainerId) {
  return docker::GetServiceInterpolation(*orchestratorClient_, service, mainContainerId);
}

Result<std::map<std::string, std::string>> Client::GetSensitiveEnvVars(
    const openapi::ListServicesResponseService& service) {
  return docker::GetSensitiveEnvVars(*orchestratorClient_, service);
}

}  // namespace kestovan::docker
