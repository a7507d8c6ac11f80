// internal/docker/lifecycle/side_task.hpp
//
// Side tasks: containers a service asks for beside its replica container, named
// <replica container>-side-task-<task name> and built from the replica's service with the side
// task's docker configuration and limits (its variables, links, files, volumes, ports and GPU
// flag stay the service's, since the side task's main container is the replica).
//   - pre-start tasks run one after the other before the replica is (re)created; each must
//     end with exit code 0 within its wait, and is removed whatever happened;
//   - post-start tasks are started after it and not waited for; a long-lived one is put under
//     the service's restart policy, so the event listener restarts it when it fails.
// The first failure ends a call. Runs on the caller's task, under the replica's job key.
#pragma once

#include <chrono>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// The service a side task's container is made from.
openapi::ListServicesResponseService SideTaskService(
    const openapi::ListServicesResponseService& service, const openapi::ServiceSideTask& sideTask);

class SideTaskRunner {
 public:
  struct Options {
    std::chrono::milliseconds preStartTimeout = std::chrono::minutes(15);
  };

  SideTaskRunner(DockerCLIInterface& engine, ContainerOperations& containers);
  SideTaskRunner(DockerCLIInterface& engine, ContainerOperations& containers, Options options);

  Result<> RunPreStartSideTask(const openapi::ListServicesResponseService& service,
                               const openapi::ListServiceResponseReplica& replica);
  Result<> RunPostStartSideTask(const openapi::ListServicesResponseService& service,
                                const openapi::ListServiceResponseReplica& replica);

 private:
  DockerCLIInterface& engine_;
  ContainerOperations& containers_;
  Options options_;
};

}  // namespace kestovan::docker
