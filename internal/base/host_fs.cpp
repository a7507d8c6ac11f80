/*
 * Creates directory chains and replaces whole files with POSIX calls, turning a failed call's
 * errno into a Result that names the operation and path. ReplaceFile writes through WriteAll and
 * holds the temporary file in a UniqueFd, so early returns close it too.
 */
#include "internal/base/host_fs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"

namespace kestovan {

Result<> MakeDirectories(const std::string& path, mode_t mode) {
  // Most calls find the whole path made already: one stat then stands for a mkdir and a stat of
  // every component.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // The search starts past a leading slash: "/a/b" gives "/a", then, with end at npos, the whole
  // path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
      const int error_number = errno;
      struct stat st;
      if (error_number != EEXIST) return Fail(OsError("mkdir", prefix, error_number));
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(OsError("mkdir", prefix, ENOTDIR));
      }
    }
    if (end == std::string::npos) return {};
  }
}

Result<> ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot file in the same directory: the rename stays within one file system.
  std::string temp = dir + "." + base + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", temp, errno));
  // The errno comes in by value, read before unlink can overwrite it.
  auto failed = [&](std::string_view op, const std::string& where, int error_number) {
    ::unlink(temp.c_str());
    return Fail(OsError(op, where, error_number));
  };
  // mkostemp creates the file as 0600; fchmod then sets the mode without the umask taking bits
  // away.
  if (::fchmod(fd.get(), mode) != 0) return failed("chmod", temp, errno);
  if (const int error_number = WriteAll(fd.get(), content)) {
    return failed("write", temp, error_number);
  }
  // Synced before the rename, so that after a crash the new name does not stand for data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return failed("sync", temp, errno);
  if (const int error_number = fd.Close()) return failed("close", temp, error_number);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("rename", path, errno);
  return {};
}

}  // namespace kestovan
