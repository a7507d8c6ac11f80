// internal/docker/client.hpp
//
// Client: the one object through which the instance, lb and server roles drive the container
// engine. It holds the engine connection and, on instance hosts, the CommandExecutor that runs
// privileged host programs. Built once per process and never changed; shared by every task
// (the engine connection allows that). No engine call is made at construction,
// so an engine that is down is only noticed by the first operation.
//
// Here: each main container's network (named like the main container, labelled
// io.kestovan.managed=true), signals, the local status of a container, its address on its main
// container's network and the pass-throughs the statistics exporter uses.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/docker/docker_cli.hpp"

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
};

class Client {
 public:
  // `executor` may be null: file ownership is then never changed.
  Client(std::shared_ptr<DockerCLIInterface> dockerClient,
         std::shared_ptr<CommandExecutor> commandExecutor);

  DockerCLIInterface& dockerClient() const { return *dockerClient_; }
  CommandExecutor* commandExecutor() const { return commandExecutor_.get(); }

  // Makes sure the network named `containerId` exists. Calls of this process are serialised:
  // the engine's duplicate check lets concurrent creates of one name through.
  Result<> EnsureContainerNetwork(const std::string& containerId);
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

 private:
  std::shared_ptr<DockerCLIInterface> dockerClient_;
  std::shared_ptr<CommandExecutor> commandExecutor_;
  std::mutex networkMu_;  // held across the list and the create of EnsureContainerNetwork
};

// The engine's networks labelled io.kestovan.managed=true.
Result<std::vector<NetworkResource>> listKestovanNetworks(DockerCLIInterface& dockerClient);

// A Client on the engine of the standard engine variables. When they cannot be read, logs
// "Failed to create Docker client: %v" and ends the process with status 1.
std::unique_ptr<Client> NewClientWithCommandExecutor(
    std::shared_ptr<CommandExecutor> commandExecutor);
std::unique_ptr<Client> NewClient();

}  // namespace kestovan::docker
