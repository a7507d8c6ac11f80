/*
 * Merges a machine's two remotes into rclone's configuration file. WriteRcloneRemotes first checks
 * the name and every value, then asks rclone where its file is, and only then takes the lock.
 * Under the lock it makes missing directories, reads the present text, swaps the sections in
 * memory and replaces the file. Any failure before the final rename leaves the old configuration
 * as it was.
 */
#include "internal/backup/rclone_remotes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/metadata/uuid.hpp"
#include "internal/utils/cmd/run_command.hpp"

namespace kestovan::backup {
namespace {

std::mutex& ConfigFileMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: tasks may write at exit
  return *mu;
}

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = text::TrimSpace(line);
  // The size test comes first because front() and back() are undefined on an empty line.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  // The inner trim makes "[ u-root ]" count as "u-root", so a section written by hand with spaces
  // is still replaced.
  return text::TrimSpace(line.substr(1, line.size() - 2));
}

// Makes the directories of `path` that are missing, each 0700 (rclone's own mode for them).
Result<void> MakeParentDirectories(const std::string& path) {
  // The search starts at 1 to skip the leading slash. For "/home/u/rclone.conf" it makes "/home"
  // and then "/home/u"; the last component is never made, as no slash follows it.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(OsError("mkdir", dir, errno));
  }
  return {};
}

Result<std::string> ReadIfPresent(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file counts as an empty one, so the first write on a host starts from nothing.
    // Other errors must fail: treating an unreadable file as empty would drop the user's own
    // sections.
    if (errno == ENOENT) return std::string();
    return Fail(OsError("open", path, errno));
  }
  std::string content;
  if (int error = ReadAll(fd.get(), &content); error != 0)
    return Fail(OsError("read", path, error));
  return content;
}

// Replaces `path` by a file holding `content`, mode 0600, through a synced temporary file.
Result<void> ReplaceFile(const std::string& path, std::string_view content) {
  std::string temporary = path + ".tmp-XXXXXX";
  // The call fills in the X characters in place, so from here on `temporary` is the real name that
  // unlink and rename need. It lies in the target's directory, which keeps the rename within one
  // file system and therefore atomic.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("create", temporary, errno));
  // The error number comes in as a parameter because unlink may overwrite errno.
  const auto failed = [&](std::string_view op, int error) {
    ::unlink(temporary.c_str());
    return Fail(OsError(op, temporary, error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed("chmod", errno);
  if (int error = WriteAll(fd.get(), content); error != 0) return failed("write", error);
  // Syncing before the rename keeps a crash from leaving the new name on a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return failed("fsync", errno);
  if (int error = fd.Close(); error != 0) return failed("close", error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename", errno);
  return {};
}

}  // namespace

Result<void> CheckRcloneValue(std::string_view option, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Failf("invalid rclone option {}: the value holds a line break", option);
  }
  return {};
}

std::string ReplaceIniSections(std::string_view existing, const std::vector<IniSection>& sections) {
  const auto replaced = [&](std::string_view name) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const IniSection& s) { return s.name == name; });
  };
  std::string out;
  // False at the start, so comments and keys ahead of the first section are kept.
  bool dropping = false;
  size_t start = 0;
  while (start < existing.size()) {
    size_t end = existing.find('\n', start);
    // The line keeps its line feed, so appending it copies the original bytes; a last line without
    // one ends at the end of the text.
    end = end == std::string_view::npos ? existing.size() : end + 1;
    const std::string_view line = existing.substr(start, end - start);
    // Only a section line changes the state. Every other line, blank ones included, shares the
    // fate of the section it stands in.
    if (auto name = SectionName(line)) dropping = replaced(*name);
    if (!dropping) out.append(line);
    start = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const IniSection& section : sections) {
    // Text already ending in a blank line gets no second one, so repeated writes of the same
    // remotes do not make the file grow.
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out += fmt::format("[{}]\n", section.name);
    for (const auto& [key, value] : section.options) out += fmt::format("{} = {}\n", key, value);
  }
  return out;
}

Result<std::string> RcloneConfigPath() {
  const cmd::CommandResult result =
      cmd::RunCommand("rclone config file", {.time_limit = metadata::HostCommandTimeLimit()});
  if (!result.ok()) return Failf("{} - {}", *result.error, result.error_output);
  // rclone prints a sentence before the path, so the text after the last line break is taken.
  // Trimming first matters: otherwise the final line feed would make that text empty.
  std::string_view rest = text::TrimSpace(result.output);
  const size_t last_break = rest.rfind('\n');
  const std::string_view path =
      text::TrimSpace(last_break == std::string_view::npos ? rest : rest.substr(last_break + 1));
  if (path.empty() || path.front() != '/') {
    return Failf("rclone config file printed no path: {}", text::Quote(result.output));
  }
  return std::string(path);
}

Result<void> WriteRcloneRemotes(std::string_view name, const S3Info& info) {
  if (auto valid = metadata::CheckUuid("rclone remote name", name); !valid) {
    return Fail(valid.error());
  }
  const std::string root = std::string(name) + "-root";
  const std::vector<IniSection> sections = {
      {root,
       {{"type", "s3"},
        {"provider", info.Provider},
        {"endpoint", info.Endpoint},
        {"region", info.Region},
        {"access_key_id", info.AccessKeyID},
        {"secret_access_key", info.SecretAccessKey}}},
      {std::string(name),
       {{"type", "alias"}, {"remote", fmt::format("{}:/{}/{}", root, info.Bucket, info.Path)}}},
  };
  // The composed alias value is checked too, which covers the bucket and the path.
  for (const IniSection& section : sections) {
    for (const auto& [key, value] : section.options) {
      if (auto valid = CheckRcloneValue(key, value); !valid) return Fail(valid.error());
    }
  }

  auto path = RcloneConfigPath();
  if (!path) return Fail(path.error());
  // Taken after the rclone command, so a slow command does not hold up other writers. It has to
  // span both the read and the rename, or two writers could start from the same text and one would
  // lose its sections.
  std::lock_guard lock(ConfigFileMutex());
  if (auto made = MakeParentDirectories(*path); !made) return Fail(made.error());
  auto existing = ReadIfPresent(*path);
  if (!existing) return Fail(existing.error());
  return ReplaceFile(*path, ReplaceIniSections(*existing, sections));
}

}  // namespace kestovan::backup
