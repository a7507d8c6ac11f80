// internal/docker/lifecycle/cron_end.hpp
//
// The end report of one cron run container: the container is inspected on the engine and its
// end (success, exit code, OOM kill, engine error) is sent with DoneContainerCron under the job
// id its run stored, with "x-jwt-token" and "x-job-id". Used by the event listener when the
// engine says the container stopped, and by the service handler for an exited cron container
// whose end was never reported (the listener was down or lost the event). Without a stored job
// id nothing is sent. Thread-safe as far as the engine and orchestrator clients are.
#pragma once

#include <string>

#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/engine/docker_cli.hpp"

namespace kestovan::docker {

void ReportCronContainerEnd(DockerCLIInterface& engine, OrchestratorClient& orchestrator,
                            const std::string& serviceUuid, const std::string& containerName);

}  // namespace kestovan::docker
