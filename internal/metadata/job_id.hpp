// internal/metadata/job_id.hpp
//
// The per-container job-id file: <ContainerMetadataPathPrefix>/<container name>/jobId holds
// the orchestrator job id of the run that last acted on the container, followed by "\n".
// The service handler writes it before it acts on a container; the cron, restart and restore
// reports read it back to tell the orchestrator which job they belong to.
// The container name is checked with CheckPathComponent before any path is built.
// File-system failures come back as "<op> <path>: <reason>" (for example
// "open /data/containers/web/jobId: no such file or directory"). Needs metadata::Init().
// Thread-safe (two writers of one container's file race as two processes would).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::metadata {

// Creates the container's directory with its parents (0755), then creates or truncates
// "jobId" (0644) and writes `job_id` and "\n".
Result<void> SetContainerJobId(std::string_view container_name, std::string_view job_id);

// The content of the container's "jobId" with leading and trailing white space removed.
Result<std::string> GetContainerJobId(std::string_view container_name);

}  // namespace kestovan::metadata
