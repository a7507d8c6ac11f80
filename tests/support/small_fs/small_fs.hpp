// tests/support/small_fs/small_fs.hpp
//
// Tests only: a small file system of the test's own (a tmpfs of 4 MiB mounted on a fresh
// directory), that the test can fill up or turn read-only and back, to see what code does when
// a write fails half-way. Needs the right to mount (root): Start() says why it could not.
// Unmounted, with everything in it, when the object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace kestovan::test_support {

class SmallFileSystem {
 public:
  // Mounts it on `dir` (created when missing).
  static Result<std::unique_ptr<SmallFileSystem>> Start(std::string dir);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& path() const { return dir_; }
  // Takes every free block, so that the next write of any size fails with ENOSPC.
  Result<> Fill();
  // Gives the blocks Fill() took back.
  void Unfill();
  // Remounts it read-only (every write fails with EROFS), or writable again.
  Result<> SetReadOnly(bool readOnly);

 private:
  explicit SmallFileSystem(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace kestovan::test_support
