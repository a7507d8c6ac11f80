/*
 * Builds host paths as plain strings; no directory is created here.
 */
#include "internal/docker/container/paths.hpp"

#include <cstdlib>

#include "internal/metadata/path_component.hpp"
#include "internal/metadata/settings.hpp"

namespace kestovan::docker {

std::string HostVolumePathPrefix() { return metadata::KestovanDataDir() + "/volumes"; }

std::string containerMetadataPathPrefix() { return metadata::ContainerMetadataPathPrefix(); }

std::string hostPersistentSharedVolumesPathPrefix() {
  const char* home = std::getenv("HOME");
  // Building a std::string from a null pointer is undefined, hence the fallback; without HOME the
  // path starts at "/.kestovan".
  return std::string(home ? home : "") + "/.kestovan/persistent-shared-volumes";
}

Result<std::string> GetPersistentSharedVolumeFullHostPath(std::string_view volumeUuid) {
  // Checked before joining, so a rejected uuid never becomes part of a path.
  if (auto checked = metadata::CheckPathComponent("persistent shared volume uuid", volumeUuid);
      !checked) {
    return Fail(checked.error());
  }
  return hostPersistentSharedVolumesPathPrefix() + "/" + std::string(volumeUuid) + "/" +
         persistentSharedVolumeDataPath;
}

}  // namespace kestovan::docker
