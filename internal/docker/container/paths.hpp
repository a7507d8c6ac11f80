// internal/docker/container/paths.hpp
//
// Where the module keeps its files on the host, from the directory settings
// (metadata::Current(), so metadata::Init() must have run):
//   HostVolumePathPrefix()                    <data dir>/volumes: per main container its volumes,
//                                             service files and proxy configurations
//   containerMetadataPathPrefix()             <data dir>/containers: per container the job-id
//                                             file "jobId" and the configuration hash "hash"
//   hostPersistentSharedVolumesPathPrefix()   $HOME/.kestovan/persistent-shared-volumes, whatever
//                                             the data directory is
// Thread-safe once the settings are stored.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::docker {

inline constexpr char persistentSharedVolumeDataPath[] = "data";

std::string HostVolumePathPrefix();
std::string containerMetadataPathPrefix();
std::string hostPersistentSharedVolumesPathPrefix();

// <persistent shared volumes prefix>/<volumeUuid>/data. The uuid must pass the path-component
// check ("invalid persistent shared volume uuid ..."), since the directory is later emptied.
Result<std::string> GetPersistentSharedVolumeFullHostPath(std::string_view volumeUuid);

}  // namespace kestovan::docker
