// internal/docker/container/client.hpp
//
// Client: the one object through which the instance, lb and server roles drive the container
// engine. It holds the engine connection and, on instance hosts, the CommandExecutor that runs
// privileged host programs. Built once per process and never changed; shared by every task
// (the engine connection allows that). No engine call is made at construction,
// so an engine that is down is only noticed by the first operation.
//
// Here: each main container's network (named like the main container, labelled
// io.kestovan.managed=true), signals, the local status of a container, its address on its main
// container's network and the pass-throughs the statistics exporter uses; the launch of a
// container from a service description (RunContainer), its images and variables, and its
// configuration hash, stop and clean-up. The helpers these use live in container_config.hpp,
// service_files.hpp, images.hpp, service_variables.hpp and container_hash.hpp.
//
// The worker never updates a container in place: RunContainer removes any earlier container
// of the name, creates and starts the new one and stores its configuration hash;
// NeedsContainerRestart tells a caller, from that hash and the container's state, whether to
// call RunContainer again. Container names that become paths are checked first
// (metadata::CheckPathComponent); a refused name fails before anything is touched.
//
// Thread-safe; callers keep one container name to one task at a time (their job keys).
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/keyed_mutex.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/container/pull_image_info.hpp"
#include "internal/docker/container/service_variables.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "internal/jobmanager/manager.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// Runs a privileged host program with an argument list (never a shell line).
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual Result<> Execute(const std::string& command, const std::vector<std::string>& args) = 0;
};

struct LocalContainerStatus {
  bool isRunning = false;
  bool isSuccess = false;
  bool operator==(const LocalContainerStatus&) const = default;
};

// The status an inspection of the container shows.
LocalContainerStatus LocalStatusOf(const ContainerJSON& inspected);

class Client : public ContainerOperations {
 public:
  // `executor` may be null: file ownership is then never changed. The orchestrator is the
  // process's facade (orchestrator::Client).
  Client(std::shared_ptr<DockerCLIInterface> dockerClient,
         std::shared_ptr<CommandExecutor> commandExecutor);
  Client(std::shared_ptr<DockerCLIInterface> dockerClient,
         std::shared_ptr<CommandExecutor> commandExecutor,
         std::shared_ptr<OrchestratorClient> orchestratorClient);

  DockerCLIInterface& dockerClient() const { return *dockerClient_; }
  CommandExecutor* commandExecutor() const { return commandExecutor_.get(); }
  OrchestratorClient& orchestratorClient() const { return *orchestratorClient_; }

  // Makes sure the network named `containerId` exists, once: duplicates another process left
  // (the engine's duplicate check lets concurrent creates of one name through) are removed
  // down to one. Calls of this process for one name are serialised; calls for different names
  // run in parallel.
  Result<> EnsureContainerNetwork(const std::string& containerId) override;
  // Removes every managed network whose name is not listed; removal errors are ignored.
  void CleanUnusedNetwork(const std::vector<std::string>& expectedContainerIds);

  Result<> SendSignalToContainer(const std::string& containerId, const std::string& signal);
  // Running, and successful when running with exit code 0 or -1; both false when the engine
  // cannot inspect it.
  LocalContainerStatus GetLocalContainerStatus(const std::string& containerId);
  // The address on the network of the container's main container.
  Result<std::string> GetContainerIpAddress(const std::string& containerId);

  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& container);
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                      const ContainerListOptions& options);
  Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx, const std::string& container);

  // --- launch -------------------------------------------------------------------------------

  // Builds and starts `containerId` from `service` (labels, environment, command, limits,
  // files, mounts, ports, GPU), replacing an earlier container of that name, and stores its
  // configuration hash once it runs. A failure is logged with its "[Docker]" line and
  // returned; a failed start leaves neither the container nor a hash behind.
  Result<> RunContainer(const openapi::ListServicesResponseService& service,
                        const std::string& containerId, bool managed, bool aggregateLogs,
                        const std::optional<RestartPolicy>& restartPolicy) override;
  // The network, the forced pull `pull` (started by the caller, waited for here), the create
  // and the start; the engine's container id. A failed start cleans the container up (without
  // volumes). The create's and the start's errors come masked with the secret values of
  // `variables`. Only RunContainer calls it.
  Result<std::string> LaunchContainer(const Context& ctx,
                                      const openapi::ListServicesResponseService& service,
                                      const ContainerConfig& config, const HostConfig& hostConfig,
                                      const std::string& containerName,
                                      const std::string& mainContainerName,
                                      std::future<Result<>>& pull,
                                      const ServiceVariables& variables);

  // --- images and variables -----------------------------------------------------------------

  // See images.hpp.
  Result<> PullImage(const PullImageInfo& info, bool force) override;
  std::string GetMarketplaceRegistry();
  // The platform image of `kind` ("ENVOY", "GIT", ...); see images.hpp.
  PlatformImage GetPlatformImage(const std::string& kind) override;
  // See service_variables.hpp.
  Result<interpolations::Interpolation> GetServiceInterpolation(
      const openapi::ListServicesResponseService& service,
      const std::string& mainContainerId) override;
  Result<std::map<std::string, std::string>> GetSensitiveEnvVars(
      const openapi::ListServicesResponseService& service);

  // --- re-creation, stop and clean-up -------------------------------------------------------

  // Whether the caller must (re)create `containerId` for `service`, from the stored hash (the
  // file, or the hash kept in memory when the file cannot be read), the container's state and
  // the two flags; when it says yes it has removed the old container and its hash. An error
  // (the description cannot be hashed) means no decision. When it says no after inspecting the
  // container, `observed` (if given) gets the status that inspection shows, so the caller need
  // not inspect the container it leaves as it is once more.
  Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                     const std::string& containerId, bool freshStart,
                                     bool isOutdated,
                                     std::optional<LocalContainerStatus>* observed = nullptr);
  // Stops the container. Without `automaticRestart` it is marked as stopped on purpose (the
  // event listener ignores the end this causes) and removed. A container the engine does not
  // know is no error; `ignoreError` only keeps a failed stop out of the log.
  Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                         bool ignoreError) override;
  // See container_hash.hpp.
  Result<> deleteContainerHash(const std::string& containerId);
  // Logs "[Docker] Removing container %s" and removes it by force (anonymous volumes and links
  // kept); the engine's error.
  Result<> ContainerRemove(const std::string& containerId);
  // Removes a platform container with everything hanging on it: the container, its health
  // checks, its hash, (with `cleanVolumes`) its volume directory, its image when no other
  // container uses it, its side tasks, its network and its metadata directory. A name that is
  // not the platform's, or not a single path component, is refused and nothing is touched.
  Result<> CleanupContainer(const std::string& containerId, bool cleanVolumes) override;
  // Cleans up (with volumes) every managed container whose main container is neither in
  // `expectedContainerIds` nor in what `alsoKept` returns, side tasks first, and removes their
  // networks. `alsoKept` is read once the engine's containers are listed: a one-shot run
  // registers its main container id before it creates its container, so every one-shot the
  // listing shows is in it. Containers without the main-container label, and unmanaged ones,
  // are left alone. Each clean-up holds the main container's job key in `jobs`; a container
  // whose key is held (a run of an earlier message may be creating it) is skipped with a log
  // line and left to a later clean-up.
  void StopAndRemoveUnusedContainers(const std::vector<std::string>& expectedContainerIds,
                                     const std::function<std::vector<std::string>()>& alsoKept = {},
                                     jobmanager::Manager& jobs = jobmanager::Default());

 private:
  std::shared_ptr<DockerCLIInterface> dockerClient_;
  std::shared_ptr<CommandExecutor> commandExecutor_;
  std::shared_ptr<OrchestratorClient> orchestratorClient_;
  KeyedMutex networkLocks_;  // by network name, across the list and the create
};

// The engine's networks labelled io.kestovan.managed=true.
Result<std::vector<NetworkResource>> listKestovanNetworks(DockerCLIInterface& dockerClient);

// A Client on the engine of the standard engine variables. When they cannot be read, logs
// "Failed to create Docker client: %v" and ends the process with status 1.
std::unique_ptr<Client> NewClientWithCommandExecutor(
    std::shared_ptr<CommandExecutor> commandExecutor);
std::unique_ptr<Client> NewClient();

}  // namespace kestovan::docker
