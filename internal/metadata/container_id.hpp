// internal/metadata/container_id.hpp
//
// Tests on container names. The platform names its containers "<hex8>-...-<hex8>" (hex8 being
// eight characters of 0-9 or a-f; upper case never matches), and a side task of a container
// as that name followed by "-side-task-<task>". Names are split at every "-", empty parts
// included.
//   IsKestovanContainerId  whether the engine may treat the container as the platform's own
//                          (only such containers are ever cleaned up);
//   IsCron                 whether the container is a cron run ("...-cron-<hex8>") or a cron
//                          backup run ("...-cron-backup-<hex8>"), whose exit ends the run.
// These only recognise names; a name used in a path still goes through CheckPathComponent.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace kestovan::metadata {

bool IsKestovanContainerId(std::string_view name);
bool IsCron(std::string_view name);

}  // namespace kestovan::metadata
