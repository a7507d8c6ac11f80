// internal/docker/container/service_files.hpp
//
// The host side of a container's mounts.
//   - Service files: each file of a service is written to
//     <HostVolumePathPrefix>/<main container>/<its Uuid up to the first "-"> (the directory is
//     created when missing) and bind-mounted onto its path in the container. Its mode is its
//     octal Perms masked to 0777 (0600 when Perms is empty or not octal), since the file may
//     end up owned by root. With an owner, on a client with a CommandExecutor, the content is
//     written to "<path>.tmp" and the host program /opt/kestovan/bin/kestovan-chown, given an
//     argument list, moves it into place under that owner.
//   - Volume directories: a volume's FullHostPath as it is (that is the field's job), else a
//     persistent shared volume's data directory under $HOME, else
//     <HostVolumePathPrefix>/<main container>/<Name>, created 0755.
// Every outside value that becomes a path component (main container name, file name, volume
// Name, persistent shared volume uuid) passes metadata::CheckPathComponent first; a refusal
// fails with an error naming the value. Thread-safe for different main containers.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/utils/interpolations/interpolation.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

inline constexpr char kFileOwnerProgram[] = "/opt/kestovan/bin/kestovan-chown";

// The fields of a volume that decide its host directory.
struct VolumeHostPath {
  std::string FullHostPath{};
  std::string Path{};
  std::string PersistentSharedVolumeUuid{};
  std::string Name{};

  static VolumeHostPath Of(const openapi::ServiceVolumeSchema& volume);
};

// The host directory of `volume` for the main container `mainContainerId`, made when needed.
// Logs "Failed to create volume directory %s: %v" when it cannot be made.
Result<std::string> ComputeVolumeHostPath(const VolumeHostPath& volume,
                                          const std::string& mainContainerId);

// Makes the data directory of a persistent shared volume; errors are ignored.
void CreatePersistentSharedVolumeDataPath(const std::string& volumeUuid);

// The host path a service file is written to.
Result<std::string> ServiceFileHostPath(const openapi::ServiceFile& file,
                                        const std::string& mainContainerId);

// Writes the files (their content interpolated when they ask for it) and gives one volume
// record per file, to be mounted after the service's own volumes. `commandExecutor` may be
// null: files are then owned by the worker's user.
Result<std::vector<openapi::ServiceVolumeSchema>> createFiles(
    const std::vector<openapi::ServiceFile>& files, const std::string& containerId,
    const interpolations::Interpolation& interpolation, CommandExecutor* commandExecutor);

}  // namespace kestovan::docker
