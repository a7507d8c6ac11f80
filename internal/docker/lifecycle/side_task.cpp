/*
 * Runs a service's side tasks in list order, each as a container made from an altered copy of the
 * service. Both run methods derive the container name and description in the same way, then differ
 * in what follows the start: the pre-start path waits, removes the container and judges its exit
 * code, while the post-start path moves on and at most records a restart policy. Engine errors are
 * logged here and also returned with the task identified.
 */
#include "internal/docker/lifecycle/side_task.hpp"

#include "internal/base/log.hpp"
#include "internal/docker/lifecycle/ephemeral_container.hpp"
#include "internal/docker/lifecycle/restart_policy.hpp"

namespace kestovan::docker {
namespace {

// A replica container "web-1" with a task "migrate" gives "web-1-side-task-migrate". Two tasks of
// one replica therefore need different names.
std::string SideTaskContainerId(const openapi::ListServiceResponseReplica& replica,
                                const openapi::ServiceSideTask& sideTask) {
  return replica.ContainerId + "-side-task-" + sideTask.Name;
}

}  // namespace

openapi::ListServicesResponseService SideTaskService(
    const openapi::ListServicesResponseService& service, const openapi::ServiceSideTask& sideTask) {
  // A full copy, so the caller's service keeps its own docker configuration and limits for the
  // replica and the next task.
  openapi::ListServicesResponseService description = service;
  description.ServiceConfiguration.Docker = sideTask.Docker;
  description.CpuLimit = sideTask.CpuLimit;
  description.MemoryLimitMiB = sideTask.MemoryLimitMiB;
  return description;
}

SideTaskRunner::SideTaskRunner(DockerCLIInterface& engine, ContainerOperations& containers)
    : SideTaskRunner(engine, containers, Options{}) {}

// Both collaborators are kept by reference and must outlive the runner.
SideTaskRunner::SideTaskRunner(DockerCLIInterface& engine, ContainerOperations& containers,
                               Options options)
    : engine_(engine), containers_(containers), options_(options) {}

Result<> SideTaskRunner::RunPreStartSideTask(const openapi::ListServicesResponseService& service,
                                             const openapi::ListServiceResponseReplica& replica) {
  for (const auto& sideTask : service.SideTasks) {
    if (!sideTask.IsPreStart) continue;
    const std::string name = SideTaskContainerId(replica, sideTask);
    if (auto ran = containers_.RunContainer(SideTaskService(service, sideTask), name, true, true,
                                            std::nullopt);
        !ran) {
      // The clean-up that follows has its result dropped, so the caller gets the start error and
      // not one from the removal.
      log::Printf("[SideTask] Failed to start pre-start side task [{}]: {}", sideTask.Name,
                  ran.error());
      (void)containers_.CleanupContainer(name, false);
      return Failf("failed to start pre-start side task [{}]: {}", sideTask.Name, ran.error());
    }
    log::Printf("[SideTask] Waiting for pre-start side task [{}] to finish...", sideTask.Name);
    // The limit applies to each task anew: with the default of 15 minutes, three tasks may wait up
    // to 45 in total. The container is removed before the result is examined, so neither a failed
    // wait nor a non-zero exit code can return past the removal.
    auto exitCode = WaitForContainerExit(engine_, name, options_.preStartTimeout);
    (void)containers_.CleanupContainer(name, false);
    if (!exitCode) {
      log::Printf("[SideTask] Error waiting for pre-start side task [{}]: {}", sideTask.Name,
                  exitCode.error());
      return Failf("failed to wait for pre-start side task [{}]: {}", sideTask.Name,
                   exitCode.error());
    }
    if (*exitCode != 0) {
      log::Printf("[SideTask] Pre-start side task [{}] failed with exit code {}", sideTask.Name,
                  *exitCode);
      return Failf("pre-start side task [{}] failed with exit code {}", sideTask.Name, *exitCode);
    }
    log::Printf("[SideTask] Pre-start side task [{}] finished.", sideTask.Name);
  }
  return {};
}

Result<> SideTaskRunner::RunPostStartSideTask(const openapi::ListServicesResponseService& service,
                                              const openapi::ListServiceResponseReplica& replica) {
  for (size_t position = 0; position < service.SideTasks.size(); ++position) {
    const auto& sideTask = service.SideTasks[position];
    // The two flags are tested separately, so a task with both set is run by both methods, under
    // the same container name.
    if (!sideTask.IsPostStart) continue;
    const std::string name = SideTaskContainerId(replica, sideTask);
    if (auto ran = containers_.RunContainer(SideTaskService(service, sideTask), name, true, true,
                                            std::nullopt);
        !ran) {
      log::Printf("[SideTask] Failed to start post-start side task container {}: {}", name,
                  ran.error());
      // Returns at once: tasks started earlier in the loop are not stopped, and later ones are not
      // started. The error holds the task's zero-based place in the whole list, skipped tasks
      // included, so the second entry reads [1].
      return Failf("failed to start post-start side task [{}]: {}", position, ran.error());
    }
    // Reached only after a successful start, so a task that failed to start adds no container to
    // the policy. Long-lived tasks of one service share its entry, which is keyed by the service's
    // UUID.
    if (sideTask.IsLongLived)
      (void)SaveRestartPolicy(service.ServiceUuid, service.RestartPolicy, name);
  }
  return {};
}

}  // namespace kestovan::docker
