/*
 * Stores and loads one job id per container as a small text file. Both directions build the path
 * through the same name check and return its error before touching the file system. Storing makes
 * the directory, compares the present content and replaces the file only on a difference; loading
 * reads the whole file and trims it.
 */
#include "internal/metadata/job_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file_io.hpp"
#include "internal/base/host_fs.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/metadata/settings.hpp"

namespace kestovan::metadata {
namespace {

Result<std::string> ContainerDirectory(std::string_view container_name) {
  if (auto valid = CheckPathComponent("container name", container_name); !valid) {
    return Fail(valid.error());
  }
  return ContainerMetadataPathPrefix() + "/" + std::string(container_name);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  std::string content;
  if (int error_number = ReadAll(fd.get(), &content); error_number != 0) {
    return Fail(OsError("read", path, error_number));
  }
  return content;
}

}  // namespace

Result<void> SetContainerJobId(std::string_view container_name, std::string_view job_id) {
  auto dir = ContainerDirectory(container_name);
  if (!dir) return Fail(dir.error());
  // The directory has to exist before the replacement file can be written beside "jobId".
  if (auto made = MakeDirectories(*dir, 0755); !made) return made;
  const std::string path = *dir + "/jobId";
  // The line end is part of the comparison, so a file with the bare id is rewritten. A failed
  // read, as on the first store, is no error here and leads on to the write.
  const std::string content = std::string(job_id) + "\n";
  // Every delivery stores the id again; a file that holds it already stays as it is.
  if (auto current = ReadWholeFile(path); current && *current == content) return {};
  // Written beside and renamed over: a reader never finds half an id.
  return ReplaceFile(path, content, 0644);
}

Result<std::string> GetContainerJobId(std::string_view container_name) {
  auto dir = ContainerDirectory(container_name);
  if (!dir) return Fail(dir.error());

  auto content = ReadWholeFile(*dir + "/jobId");
  if (!content) return Fail(content.error());
  // Trimming takes off the stored line end; a file of white space alone gives an empty id, not an
  // error.
  return std::string(text::TrimSpace(*content));
}

}  // namespace kestovan::metadata
