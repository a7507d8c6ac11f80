// internal/metadata/resource_lock.hpp
//
// Keeps a resource busy for as long as a host script that outlives the worker works on it.
// Each resource has a lock file "<data dir>/locks/<name>.lock"; TryLock locks it (flock,
// exclusive, non-blocking) through a descriptor of its own, opened close-on-exec, and the
// command runner hands that descriptor to the one script that works on the resource
// (cmd::CommandOptions::held_lock_fd). The kernel frees the lock only once every descriptor of
// that open file is closed: when the worker's run has let go of it and the script and every
// program it started have ended, also when the worker itself was killed meanwhile. No other
// command inherits the descriptor.
//
// A lock held anywhere (a script an earlier worker left running, or another run of this
// process) makes TryLock answer busy, so callers take it where they take their in-memory job
// key and treat busy as a run in progress. Thread-safe; a ResourceLock belongs to one run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::metadata {

class ResourceLock {
 public:
  // Locks the resource `name`, which must pass CheckPathComponent ("invalid resource name
  // ..."): the held lock, or nullopt when it is held already. The lock directory is created
  // (0755) when missing; a failure to create it or to open the file is the error.
  static Result<std::optional<ResourceLock>> TryLock(std::string_view name);

  ResourceLock(ResourceLock&& other) noexcept;
  ResourceLock& operator=(ResourceLock&& other) noexcept;
  ResourceLock(const ResourceLock&) = delete;
  ResourceLock& operator=(const ResourceLock&) = delete;
  // Lets go of this descriptor; a script it was handed to keeps the lock until it ends.
  ~ResourceLock();

  // The locked descriptor, to hand to the script's spawn.
  int fd() const { return fd_; }

 private:
  explicit ResourceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock of a micro virtual machine's runs, named by its service's uuid: held by its backups
// and restores and by the service handler while it creates or starts the machine.
std::string MicrovmRunLockName(std::string_view serviceUuid);

}  // namespace kestovan::metadata
