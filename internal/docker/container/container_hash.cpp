/*
 * Computes the configuration hash of a service and keeps it per container in two places, a file in
 * the container's directory and a table in memory. Writing fills the table first and the file
 * second; reading uses the file, and restoring takes the table's entry and writes the file from it
 * again. Deleting drops the entry before it touches the disk. One mutex guards the table and is
 * not held during the file work of writing or deleting.
 */
#include "internal/docker/container/container_hash.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/host_files.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/utils/structhash/struct_hash.hpp"

namespace kestovan::docker {
namespace {

// The check comes before the joining because the result is also used for deletion: an empty name
// would give the directory that holds all containers, and ".." its parent.
Result<std::string> ContainerDirectory(const std::string& containerId) {
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    return Fail(checked.error());
  }
  return containerMetadataPathPrefix() + "/" + containerId;
}

// Heap objects that are never destroyed: detached tasks may use them while the process ends.
std::mutex& storedHashesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::string>& storedHashes() {  // by container name
  static auto* table = new std::map<std::string, std::string>;
  return *table;
}

// Returns a copy made under the lock, so the caller can go on with it while another thread changes
// or erases the entry.
std::optional<std::string> StoredHash(const std::string& containerId) {
  std::lock_guard lock(storedHashesMu());
  auto found = storedHashes().find(containerId);
  if (found == storedHashes().end()) return std::nullopt;
  return found->second;
}

// Writes `hash` into the container directory `dir`, which it makes when missing. Written beside
// and renamed over: a file cut short (a full disk, a kill) is never read as another hash.
Result<> WriteHashFile(const std::string& dir, const std::string& hash) {
  if (auto made = MakeDirectories(dir, 0755); !made) return made;
  return ReplaceFile(dir + "/hash", hash + "\n", 0644);
}

// Logs the deletion, checks the name and drops the memory entry: the container's directory.
Result<std::string> ForgetHash(const std::string& containerId) {
  log::Printf("[Hash] Deleting hash for container {}", containerId);
  auto dir = ContainerDirectory(containerId);
  if (!dir) return Fail(dir.error());
  std::lock_guard lock(storedHashesMu());
  storedHashes().erase(containerId);
  return dir;
}

}  // namespace

Result<std::string> computeServiceHash(const openapi::ListServicesResponseService& service) {
  // Built once, on the first call; C++ makes this initialization safe when several threads arrive
  // together.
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
  {
    // The entry is set before the file is written, so restoreContainerHash finds it even if the
    // write fails. The block ends the lock before the disk is used, so a slow write does not hold
    // up other containers.
    std::lock_guard lock(storedHashesMu());
    storedHashes()[containerId] = hash;
  }
  return WriteHashFile(*dir, hash);
}

std::string restoreContainerHash(const std::string& containerId) {
  auto hash = StoredHash(containerId);
  if (!hash) return "";
  log::Printf("[Hash] Using the hash kept in memory for container {}", containerId);
  auto dir = ContainerDirectory(containerId);
  // A refused name is turned into a failed write, so both kinds of failure reach the one log line
  // below.
  if (auto written = dir ? WriteHashFile(*dir, *hash) : Result<>(Fail(dir.error())); !written) {
    log::Printf("[Hash] Failed to write hash for container {} again: {}", containerId,
                written.error());
  }
  // Returned even if the file could not be written: the caller needs the hash for its comparison,
  // and a later call can try the file again.
  return *hash;
}

Result<> deleteContainerHash(const std::string& containerId) {
  auto dir = ForgetHash(containerId);
  if (!dir) return Fail(dir.error());
  return RemoveHostFile(*dir + "/hash");
}

Result<> deleteContainerMetadata(const std::string& containerId) {
  auto dir = ForgetHash(containerId);
  if (!dir) return Fail(dir.error());
  return RemoveHostTree(*dir);
}

}  // namespace kestovan::docker
