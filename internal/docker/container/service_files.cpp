/*
 * Works out where volumes and service files live on the host and writes the files there.
 * createFiles takes each file through path, decoding, optional interpolation and writing, then
 * describes it as a volume whose FullHostPath is already set. ComputeVolumeHostPath returns such a
 * volume's path untouched; for other volumes it derives a directory and creates it. Names are
 * checked before they are joined into a path.
 */
#include "internal/docker/container/service_files.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/docker/container/host_files.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/path_component.hpp"

namespace kestovan::docker {
namespace {

Result<> Check(std::string_view what, std::string_view value) {
  return metadata::CheckPathComponent(what, value);
}

// Perms as an octal number of at most 32 bits, masked to the permission bits; 0600 otherwise.
mode_t FileMode(const std::string& perms) {
  // 32 bits need at most 11 octal digits, so longer text is refused before the loop and the 64-bit
  // sum can't overflow.
  if (perms.empty() || perms.size() > 11) return 0600;
  uint64_t value = 0;
  for (char c : perms) {
    if (c < '0' || c > '7') return 0600;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  // Eleven digits can still carry 33 bits: "77777777777" passes the length test and is refused
  // here.
  if (value > UINT32_MAX) return 0600;
  // "0644" gives 6*64 + 4*8 + 4 = 420, which is 0644; "1777" loses its leading bit and becomes
  // 0777.
  return static_cast<mode_t>(value & 0777);
}

}  // namespace

VolumeHostPath VolumeHostPath::Of(const openapi::ServiceVolumeSchema& volume) {
  return {volume.FullHostPath, volume.Path, volume.PersistentSharedVolumeUuid, volume.Name};
}

Result<std::string> ComputeVolumeHostPath(const VolumeHostPath& volume,
                                          const std::string& mainContainerId) {
  // The first match wins: an explicit host path, then a persistent shared volume, then a directory
  // under the main container. An explicit path is returned without a check and without creating
  // anything.
  if (!volume.FullHostPath.empty()) return volume.FullHostPath;
  std::string dir;
  if (!volume.PersistentSharedVolumeUuid.empty()) {
    auto path = GetPersistentSharedVolumeFullHostPath(volume.PersistentSharedVolumeUuid);
    if (!path) return Fail(path.error());
    dir = *path;
  } else {
    if (auto checked = Check("container name", mainContainerId); !checked) {
      return Fail(checked.error());
    }
    if (auto checked = Check("volume name", volume.Name); !checked) return Fail(checked.error());
    dir = HostVolumePathPrefix() + "/" + mainContainerId + "/" + volume.Name;
  }
  if (auto made = MakeDirectories(dir, 0755); !made) {
    log::Printf("Failed to create volume directory {}: {}", dir, made.error());
    return Fail(made.error());
  }
  return dir;
}

// Best effort: a rejected uuid or a failed creation is dropped, and the caller gets no sign of it.
void CreatePersistentSharedVolumeDataPath(const std::string& volumeUuid) {
  if (auto path = GetPersistentSharedVolumeFullHostPath(volumeUuid)) {
    (void)MakeDirectories(*path, 0755);
  }
}

Result<std::string> ServiceFileHostPath(const openapi::ServiceFile& file,
                                        const std::string& mainContainerId) {
  // Only the part before the first dash names the file, so "3f2a-77" gives "3f2a". Without a dash
  // find returns npos and substr keeps the whole uuid; an empty uuid gives an empty name, which
  // goes to the check below.
  const std::string name = file.Uuid.substr(0, file.Uuid.find('-'));
  if (auto checked = Check("container name", mainContainerId); !checked) {
    return Fail(checked.error());
  }
  if (auto checked = Check("file name", name); !checked) return Fail(checked.error());
  return HostVolumePathPrefix() + "/" + mainContainerId + "/" + name;
}

// Stops at the first file that fails and returns only the error; files written before it stay on
// disk.
Result<std::vector<openapi::ServiceVolumeSchema>> createFiles(
    const std::vector<openapi::ServiceFile>& files, const std::string& containerId,
    const interpolations::Interpolation& interpolation, CommandExecutor* commandExecutor) {
  std::vector<openapi::ServiceVolumeSchema> volumes;
  for (const auto& file : files) {
    auto hostPath = ServiceFileHostPath(file, containerId);
    if (!hostPath) return Fail(hostPath.error());
    auto content = base64::DecodeStd(file.Content);
    if (!content) return Fail(Wrap("failed to decode file content", content.error()));
    // Must follow the decoding, since placeholders can't be recognised in base64 text.
    if (file.Interpolate) *content = interpolation.ComputeText(*content);
    const mode_t mode = FileMode(file.Perms);
    // A first run may come before anything else made the main container's directory.
    const std::string dir = hostPath->substr(0, hostPath->rfind('/'));
    if (auto made = MakeDirectories(dir, 0755); !made) {
      return Fail(Wrap(fmt::format("failed to write file {}", *hostPath), made.error()));
    }

    // An owner can only be set through an executor. With a null executor, or with neither id
    // given, the file is written straight to its final path.
    if (commandExecutor != nullptr && (!file.UserId.empty() || !file.GroupId.empty())) {
      const std::string tmpPath = *hostPath + ".tmp";
      if (auto written = WriteHostFile(tmpPath, *content, mode); !written) {
        return Fail(Wrap(fmt::format("failed to write temp file {}", tmpPath), written.error()));
      }
      // The program gets the temp path, the final path, the user and the group, in that order. A
      // missing id becomes "root", so a file with only UserId "1000" is passed as "1000" and
      // "root".
      auto owned = commandExecutor->Execute(
          kFileOwnerProgram, {tmpPath, *hostPath, file.UserId.empty() ? "root" : file.UserId,
                              file.GroupId.empty() ? "root" : file.GroupId});
      if (!owned) {
        (void)RemoveHostFile(tmpPath);
        return Fail(
            Wrap(fmt::format("failed to change ownership of file {}", *hostPath), owned.error()));
      }
      // By now the ownership step has succeeded, so a leftover temp file is only logged and
      // doesn't fail the call.
      if (auto removed = RemoveHostFile(tmpPath); !removed) {
        log::Printf("[Docker] Warning: failed to remove temp file {}: {}", tmpPath,
                    removed.error());
      }
    } else if (auto written = WriteHostFile(*hostPath, *content, mode); !written) {
      return Fail(Wrap(fmt::format("failed to write file {}", *hostPath), written.error()));
    }

    // Owner and permissions are passed on as given: the "root" and 0600 defaults used above don't
    // show up in the volume.
    openapi::ServiceVolumeSchema volume;
    volume.Name = file.Uuid;
    volume.Path = file.Path;
    volume.FullHostPath = *hostPath;
    volume.DirectoryOwner.UserId = file.UserId;
    volume.DirectoryOwner.GroupId = file.GroupId;
    volume.DirectoryPerms = file.Perms;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace kestovan::docker
