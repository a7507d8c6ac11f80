#include "internal/metadata/job_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/metadata/settings.hpp"

namespace kestovan::metadata {
namespace {

// mkdir -p with `mode` for every directory it creates; an existing directory is fine.
Result<void> MakeDirectories(const std::string& path, mode_t mode) {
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

Result<std::string> ContainerDirectory(std::string_view container_name) {
  if (auto valid = CheckPathComponent("container name", container_name); !valid) {
    return Fail(valid.error());
  }
  return ContainerMetadataPathPrefix() + "/" + std::string(container_name);
}

}  // namespace

Result<void> SetContainerJobId(std::string_view container_name, std::string_view job_id) {
  auto dir = ContainerDirectory(container_name);
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDirectories(*dir, 0755); !made) return made;

  const std::string path = *dir + "/jobId";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  if (int error_number = WriteAll(fd.get(), std::string(job_id) + "\n"); error_number != 0) {
    return Fail(OsError("write", path, error_number));
  }
  if (int error_number = fd.Close(); error_number != 0) {
    return Fail(OsError("close", path, error_number));
  }
  return {};
}

Result<std::string> GetContainerJobId(std::string_view container_name) {
  auto dir = ContainerDirectory(container_name);
  if (!dir) return Fail(dir.error());

  const std::string path = *dir + "/jobId";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  std::string content;
  if (int error_number = ReadAll(fd.get(), &content); error_number != 0) {
    return Fail(OsError("read", path, error_number));
  }
  return std::string(text::TrimSpace(content));
}

}  // namespace kestovan::metadata
