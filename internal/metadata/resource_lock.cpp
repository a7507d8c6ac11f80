/*
 * Maps a resource name to a lock file and takes an exclusive flock on it, owned by a move-only
 * descriptor holder. TryLock checks the name before it touches the disk, then makes the directory,
 * opens and locks. The file stays behind after release; only the flock on it means busy.
 */
#include "internal/metadata/resource_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/host_fs.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/metadata/settings.hpp"

namespace kestovan::metadata {

Result<std::optional<ResourceLock>> ResourceLock::TryLock(std::string_view name) {
  if (auto valid = CheckPathComponent("resource name", name); !valid) return Fail(valid.error());
  const std::string dir = KestovanDataDir() + "/locks";
  if (auto made = MakeDirectories(dir, 0755); !made) return Fail(made.error());
  const std::string path = dir + "/" + std::string(name) + ".lock";
  // Close-on-exec: only the spawn that is handed the lock may pass it on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  // Owns the descriptor from here on, so the busy and error returns below close it.
  ResourceLock lock(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return std::optional<ResourceLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<ResourceLock>();
  return Fail(OsError("flock", path, errno));
}

ResourceLock::ResourceLock(ResourceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ResourceLock& ResourceLock::operator=(ResourceLock&& other) noexcept {
  // Without this test a self-move would close the lock it has to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ResourceLock::~ResourceLock() {
  // Closing, unlike LOCK_UN, leaves the lock in place for a script that shares this open file.
  if (fd_ >= 0) ::close(fd_);
}

std::string MicrovmRunLockName(std::string_view serviceUuid) {
  return "microvm-run-" + std::string(serviceUuid);
}

}  // namespace kestovan::metadata
