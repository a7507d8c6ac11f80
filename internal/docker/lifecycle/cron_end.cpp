/*
 * Turns the inspected state of a stopped cron container into one history request and sends it to
 * the orchestrator. The job id is looked up first, as the headers need it. After that every path
 * sends a report: the first matching branch fills in the request, and even a failed inspect is
 * reported, as a failed run. The result of the send is discarded, so the caller does not learn
 * whether the report arrived.
 */
#include "internal/docker/lifecycle/cron_end.hpp"

#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/orchestrator/identity.hpp"

namespace kestovan::docker {

void ReportCronContainerEnd(DockerCLIInterface& engine, OrchestratorClient& orchestrator,
                            const std::string& serviceUuid, const std::string& name) {
  auto jobId = metadata::GetContainerJobId(name);
  if (!jobId) {
    log::Printf("[Cron] Failed to get jobId for container {}: {}", name, jobId.error());
    return;
  }
  log::Printf("[Cron] Handling cron container stopped: {}", name);
  const OrchestratorClient::Headers headers{{"x-jwt-token", orchestrator::GetJWT()},
                                            {"x-job-id", *jobId}};
  openapi::UpdateCronHistoryRequest request;
  auto inspect = engine.ContainerInspect(Context::Background(), name);
  if (!inspect) {
    log::Printf("[Cron] Failed to inspect container {}: {}", name, inspect.error());
    request.Success = false;
    request.Error = fmt::format("Failed to inspect container: {}", inspect.error());
  } else if (!inspect->State) {
    request.Success = false;
    request.Error = "Container state is unavailable";
  } else if (inspect->State->OOMKilled) {
    // Tested before the exit code: a process killed for memory normally also exits non-zero (137
    // for SIGKILL), and the later branch would hide the cause.
    log::Printf("[Cron] Container {} was OOM killed", name);
    request.Success = false;
    request.Error = "Container was killed by the OS due to memory exhaustion (OOM)";
  } else if (inspect->State->ExitCode != 0) {
    log::Printf("[Cron] Container {} exited with code {}", name, inspect->State->ExitCode);
    request.Success = false;
    request.Error = fmt::format("Container exited with code {}", inspect->State->ExitCode);
  } else if (!inspect->State->Error.empty()) {
    // Exit code 0 alone is not success; an error text from the engine still makes the run a failed
    // one.
    log::Printf("[Cron] Container {} has error: {}", name, inspect->State->Error);
    request.Success = false;
    request.Error = inspect->State->Error;
  } else {
    log::Printf("[Cron] Container {} completed successfully", name);
    request.Success = true;
  }
  (void)orchestrator.DoneContainerCron(serviceUuid, name, request, headers);
}

}  // namespace kestovan::docker
