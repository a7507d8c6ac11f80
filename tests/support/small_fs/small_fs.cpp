/*
 * Mounts a tmpfs of limited size and drives it into the states in which writes fail. Start hands
 * out an object once the mount has succeeded, and the destructor detaches that mount. Fill and
 * Unfill work through one filler file inside it.
 */
#include "tests/support/small_fs/small_fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kestovan::test_support {
namespace {

constexpr char kOptions[] = "size=4m,mode=0755";
constexpr char kFiller[] = "/.filler";

}  // namespace

Result<std::unique_ptr<SmallFileSystem>> SmallFileSystem::Start(std::string dir) {
  std::error_code ignored;
  // The error can be dropped because a directory that is still missing makes the mount below fail,
  // and that is reported.
  std::filesystem::create_directories(dir, ignored);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, kOptions) != 0) {
    return Failf("cannot mount a small file system on {}: {}", dir, std::strerror(errno));
  }
  return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(std::move(dir)));
}

// MNT_DETACH takes the mount out of the tree even while files on it are open, where a plain
// unmount would fail with EBUSY.
SmallFileSystem::~SmallFileSystem() { ::umount2(dir_.c_str(), MNT_DETACH); }

Result<> SmallFileSystem::Fill() {
  const std::string filler = dir_ + kFiller;
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", filler, std::strerror(errno));
  static const std::string block(4096, 'x');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close can overwrite it. A write of zero bytes counts as a full file
    // system, which also ends the loop.
    const int error = n < 0 ? errno : ENOSPC;
    ::close(fd);
    if (error == ENOSPC) return {};
    return Failf("write {}: {}", filler, std::strerror(error));
  }
}

void SmallFileSystem::Unfill() { ::unlink((dir_ + kFiller).c_str()); }

// A remount keeps the files, the filler included. Turning read-only fails with EBUSY while a file
// there is open for writing.
Result<> SmallFileSystem::SetReadOnly(bool readOnly) {
  const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, kOptions) != 0) {
    return Failf("cannot remount {}: {}", dir_, std::strerror(errno));
  }
  return {};
}

}  // namespace kestovan::test_support
