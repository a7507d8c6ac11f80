#include "internal/docker/container/container_hash.hpp"

#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/host_files.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/utils/structhash/struct_hash.hpp"

namespace kestovan::docker {
namespace {

Result<std::string> ContainerDirectory(const std::string& containerId) {
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    return Fail(checked.error());
  }
  return containerMetadataPathPrefix() + "/" + containerId;
}

}  // namespace

Result<std::string> computeServiceHash(const openapi::ListServicesResponseService& service) {
  static const std::vector<std::string> ignored(blacklistedFields.begin(), blacklistedFields.end());
  auto hash = structhash::GetStructHash(service, ignored);
  if (!hash) return Fail(hash.error());
  return std::to_string(*hash);
}

Result<std::string> getContainerHash(const std::string& containerId) {
  auto dir = ContainerDirectory(containerId);
  if (!dir) return Fail(dir.error());
  auto content = ReadHostFile(*dir + "/hash");
  if (!content) return Fail(content.error());
  return std::string(text::TrimSpace(*content));
}

Result<> writeContainerHash(const std::string& containerId, const std::string& hash) {
  log::Printf("[Hash] Setting hash for container {}", containerId);
  auto dir = ContainerDirectory(containerId);
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDirectories(*dir, 0755); !made) return made;
  // Written beside and renamed over: a file cut short (a full disk, a kill) is never read as
  // another hash.
  return ReplaceFile(*dir + "/hash", hash + "\n", 0644);
}

Result<> deleteContainerHash(const std::string& containerId) {
  log::Printf("[Hash] Deleting hash for container {}", containerId);
  auto dir = ContainerDirectory(containerId);
  if (!dir) return Fail(dir.error());
  return RemoveHostFile(*dir + "/hash");
}

}  // namespace kestovan::docker
