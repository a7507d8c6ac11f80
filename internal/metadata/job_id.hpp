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

// Creates the container's directory with its parents (0755), then, unless "jobId" holds them
// already, writes `job_id` and "\n" to a file beside it and renames that over "jobId" (0644):
// a stop or a crash mid-write leaves the old id or the new one, never half of one.
Result<void> SetContainerJobId(std::string_view container_name, std::string_view job_id);

// The content of the container's "jobId" with leading and trailing white space removed.
Result<std::string> GetContainerJobId(std::string_view container_name);

}  // namespace kestovan::metadata
