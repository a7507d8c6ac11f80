/*
 * Wraps a few POSIX and std::filesystem calls so that a failure comes back as a Result error
 * naming the operation, the path and the reason. Writing and reading go through a descriptor held
 * in a UniqueFd; the two removals work on the path alone. The functions share no state and can be
 * called in any order.
 */
#include "internal/docker/container/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"

namespace kestovan::docker {

Result<> WriteHostFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  if (const int error_number = WriteAll(fd.get(), content)) {
    return Fail(OsError("write", path, error_number));
  }
  // Close is checked as well, since some file systems report a failed write only when the
  // descriptor is closed.
  if (const int error_number = fd.Close()) return Fail(OsError("close", path, error_number));
  return {};
}

Result<std::string> ReadHostFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  std::string content;
  if (const int error_number = ReadAll(fd.get(), &content)) {
    return Fail(OsError("read", path, error_number));
  }
  return content;
}

Result<> RemoveHostFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", path, errno));
  return {};
}

Result<> RemoveHostTree(const std::string& path) {
  std::error_code error;
  // The error_code overload reports through `error` instead of throwing; the count of removed
  // entries is not needed.
  std::filesystem::remove_all(path, error);
  if (error) return Fail(Errorf("unlinkat {}: {}", path, ErrnoText(error.value())));
  return {};
}

}  // namespace kestovan::docker
