// internal/workers/instanceworker/servicehandler/engine_docker_client.hpp
//
// The service handler's DockerClient on the real container engine: docker::Client for the
// launch, re-creation decision and clean-up, the sidecar operations over it, and the side
// tasks, git volumes and health checks built on it. The health checker and the side-task and
// git runners are made here once and live as long as this object, which start-up never
// destroys (the check tasks keep using the checker). Thread-safety is that of the parts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/docker/container/client.hpp"
#include "internal/docker/lifecycle/git_volume.hpp"
#include "internal/docker/lifecycle/health_check.hpp"
#include "internal/docker/lifecycle/side_task.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::servicehandler {

class EngineDockerClient final : public DockerClient {
 public:
  // `client` must outlive this object.
  explicit EngineDockerClient(docker::Client& client,
                              docker::HealthChecker::Options healthCheckOptions = {});

  Result<> CleanupContainer(const std::string& containerId, bool cleanVolumes) override;
  Result<HealthCheckExec> ExecHealthCheckCommand(const Context& ctx, const std::string& containerId,
                                                 const RunnableHealthCheck& hc) override;
  Result<ContainerPresence> GetContainerPresence(const std::string& containerId) override;
  Result<std::string> GetEnvoyIpAddress(const std::string& containerId) override;
  std::pair<bool, bool> GetLocalContainerStatus(const std::string& containerId) override;
  Result<std::vector<RunnableHealthCheck>> HealthChecksToRun(
      const Service& service, const std::string& containerId) override;
  Result<RestartCheck> NeedsContainerRestart(const Service& service, const std::string& containerId,
                                             bool freshStart, bool isOutdated) override;
  Result<> PullGitVolume(const Service& service, const Replica& replica) override;
  void ReportCronEnd(const std::string& serviceUuid, const std::string& containerId) override;
  Result<> ReloadEnvoyProxy(const Service& service, const std::string& containerId,
                            const std::vector<openapi::ServiceDeploymentReplicaPort>& ports,
                            bool freshStart, bool managed, const std::string& microVMAddr) override;
  Result<> RunContainer(const Service& service, const std::string& containerId, bool managed,
                        bool aggregateLogs) override;
  Result<> RunPostStartSideTask(const Service& service, const Replica& replica) override;
  Result<> RunPreStartSideTask(const Service& service, const Replica& replica) override;
  void StopEnvoyProxy(const std::string& containerId) override;
  void StopHealthChecksForContainer(const std::string& containerId, bool cleanState) override;
  void SyncHealthChecksForContainer(
      const Service& service, const Replica& replica,
      std::optional<std::vector<RunnableHealthCheck>> checks) override;

 private:
  docker::Client& client_;
  docker::HealthChecker healthChecker_;
  docker::SideTaskRunner sideTasks_;
  docker::GitVolumes gitVolumes_;
};

}  // namespace kestovan::servicehandler
